/*
 * Converts convolution kernels from PyTorch's axis order to channels-last and tells from a stored
 * shape which of the two orders it can be. The result is a list because a shape alone may fit
 * both.
 */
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

// Moves axis 1, the inputs, to the end: n = 4 gives {0, 2, 3, 1}.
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
  // The rank is checked first because stored[0] stands in for a negative out.
  if (stored.size() != 4) return {};
  return convOrdersOf(stored, convWeightShape(ConvOrder::channelsLast, out < 0 ? stored[0] : out, in, kh, kw));
}

std::vector<ConvOrder> convOrdersOf(const Shape& stored, const Shape& channelsLast) {
  std::vector<ConvOrder> fits;
  const size_t n = channelsLast.size();
  if (n < 3 || n > 5 || stored.size() != n) return fits;
  // Rebuilds the PyTorch shape by moving the last axis to second place: [8, 3, 3, 4] becomes [8,
  // 4, 3, 3].
  Shape pytorch{channelsLast[0], channelsLast[n - 1]};
  pytorch.insert(pytorch.end(), channelsLast.begin() + 1, channelsLast.end() - 1);
  if (stored == pytorch) fits.push_back(ConvOrder::pytorch);
  if (stored == channelsLast) fits.push_back(ConvOrder::channelsLast);
  return fits;
}

}  // namespace tensor::nn
