/*
 * Computes a residual update from two normalise, activate and convolve steps and adds it to the
 * input, keeping height and width because the 3×3 kernels are padded by one.
 */
#include "Flux2Core/VAE/ResnetBlock2D.h"

#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Conv2d;

ResnetBlock2D::ResnetBlock2D(int64_t inChannels, std::optional<int64_t> outChannels, int64_t numGroups)
    : inChannels(inChannels), outChannels(outChannels.value_or(inChannels)) {
  registerChild("norm1", norm1 = std::make_shared<GroupNorm>(numGroups, inChannels, 1e-6f));
  // The optional parameter hides the member of the same name, so the resolved width has to be read
  // through this->.
  registerChild("conv1", conv1 = std::make_shared<Conv2d>(inChannels, this->outChannels, std::pair{3, 3},
                                                          std::pair{1, 1}, std::pair{1, 1}));
  registerChild("norm2", norm2 = std::make_shared<GroupNorm>(numGroups, this->outChannels, 1e-6f));
  registerChild("conv2", conv2 = std::make_shared<Conv2d>(this->outChannels, this->outChannels, std::pair{3, 3},
                                                          std::pair{1, 1}, std::pair{1, 1}));
  if (inChannels != this->outChannels) {
    convShortcut = std::make_shared<Conv2d>(inChannels, this->outChannels, std::pair{1, 1});
  }
  registerChild("convShortcut", convShortcut);
}

Array ResnetBlock2D::operator()(const Array& x) const {
  Array h = (*conv1)(norm1->withSiLU(x));
  h = (*conv2)(norm2->withSiLU(h));
  // The sum needs equal channel counts, so the input is projected exactly when the widths differ.
  return convShortcut ? h + (*convShortcut)(x) : h + x;
}

}  // namespace flux2
