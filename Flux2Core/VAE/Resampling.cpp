/*
 * Changes the height and width of channels-last maps by a factor of two and keeps the channel
 * count, with a learned 3×3 convolution in both directions.
 */
#include "Flux2Core/VAE/Resampling.h"

#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Conv2d;

Downsample2D::Downsample2D(int64_t channels) {
  registerChild("conv",
                conv = std::make_shared<Conv2d>(channels, channels, std::pair{3, 3}, std::pair{2, 2}, std::pair{0, 0}));
}

Array Downsample2D::operator()(const Array& x) const {
  // Height 8 becomes 9, and the unpadded stride-2 kernel then gives (9 - 3) / 2 + 1 = 4 rows.
  Array padded = tensor::pad(x, {{0, 0}, {0, 1}, {0, 1}, {0, 0}});
  return (*conv)(padded);
}

Upsample2D::Upsample2D(int64_t channels, bool /*useConv*/) {
  registerChild("conv",
                conv = std::make_shared<Conv2d>(channels, channels, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1}));
}

Array Upsample2D::operator()(const Array& x) const {
  const tensor::Shape& s = x.shape();
  // Stretching size-one axes placed after height and width turns a row a, b into a, a, b, b.
  Array blocks =
      tensor::broadcastTo(tensor::reshape(x, {s[0], s[1], 1, s[2], 1, s[3]}), {s[0], s[1], 2, s[2], 2, s[3]});
  return (*conv)(tensor::reshape(blocks, {s[0], 2 * s[1], 2 * s[2], s[3]}));
}

}  // namespace flux2
