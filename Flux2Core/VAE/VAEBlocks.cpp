/*
 * Chains two residual blocks around an attention block, all built for the same channel width
 * because each output is handed straight to the next block.
 */
#include "Flux2Core/VAE/VAEBlocks.h"

namespace flux2 {

VAEMidBlock::VAEMidBlock(int64_t channels, int64_t numGroups) {
  registerChild("0", first = std::make_shared<ResnetBlock2D>(channels, channels, numGroups));
  registerChild("1", attention = std::make_shared<AttentionBlock>(channels, 1, numGroups));
  registerChild("2", second = std::make_shared<ResnetBlock2D>(channels, channels, numGroups));
}

tensor::Array VAEMidBlock::operator()(const tensor::Array& x) const { return (*second)((*attention)((*first)(x))); }

}  // namespace flux2
