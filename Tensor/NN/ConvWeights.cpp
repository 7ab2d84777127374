#include "Tensor/NN/ConvWeights.h"

#include <stdexcept>

#include "Tensor/Ops.h"

namespace tensor::nn {

Array channelsLastFromPyTorch(const Array& weight) {
  const int n = static_cast<int>(weight.ndim());
  if (n < 3 || n > 5)
    throw std::invalid_argument("channelsLastFromPyTorch: a convolution kernel of 1 to 3 dimensions has 3 to 5 axes");
  return transpose(weight, channelsLastAxes(n));
}

std::vector<int> channelsLastAxes(int n) {
  std::vector<int> axes{0};
  for (int a = 2; a < n; ++a) axes.push_back(a);
  axes.push_back(1);
  return axes;
}

Shape convWeightShape(ConvOrder order, int64_t out, int64_t in, int64_t kh, int64_t kw) {
  return order == ConvOrder::pytorch ? Shape{out, in, kh, kw} : Shape{out, kh, kw, in};
}

std::vector<ConvOrder> convOrdersOf(const Shape& stored, int64_t out, int64_t in, int64_t kh, int64_t kw) {
  std::vector<ConvOrder> fits;
  if (stored.size() != 4) return fits;
  const int64_t rows = out < 0 ? stored[0] : out;
  for (ConvOrder order : {ConvOrder::pytorch, ConvOrder::channelsLast})
    if (stored == convWeightShape(order, rows, in, kh, kw)) fits.push_back(order);
  return fits;
}

}  // namespace tensor::nn
