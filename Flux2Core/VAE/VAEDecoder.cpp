/*
 * Turns a channels-first latent into an image by running the inner layers in channels-last layout
 * and transposing at both ends. The constructor walks the stage widths from deepest to shallowest,
 * and the call applies the layers in that same order: input convolution, middle block, stages,
 * then normalised output convolution.
 */
#include "Flux2Core/VAE/VAEDecoder.h"

#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Conv2d;

VAEDecoder::VAEDecoder(const VAEConfig& config) : config(config) {
  if (config.effectiveDecoderChannels().empty()) throw Flux2Error::invalidConfiguration("VAE channel list is empty");
  // The configured list runs from shallow to deep, so {128, 256, 512} is used here as {512, 256,
  // 128}.
  std::vector<int64_t> widths(config.effectiveDecoderChannels().rbegin(), config.effectiveDecoderChannels().rend());
  const int64_t groups = config.normNumGroups;
  const int64_t top = widths.at(0);
  registerChild("convIn", convIn = std::make_shared<Conv2d>(config.latentChannels, top, std::pair{3, 3},
                                                            std::pair{1, 1}, std::pair{1, 1}));
  registerChild("midBlock", midBlock = std::make_shared<VAEMidBlock>(top, groups));
  int64_t previous = top;
  for (size_t i = 0; i < widths.size(); ++i) {
    std::vector<std::shared_ptr<ResnetBlock2D>> resnets;
    // Each stage has one residual block more than layersPerBlock, and its first block makes the
    // change from the previous width.
    for (int64_t j = 0; j < config.layersPerBlock + 1; ++j) {
      resnets.push_back(std::make_shared<ResnetBlock2D>(j == 0 ? previous : widths[i], widths[i], groups));
    }
    std::shared_ptr<Upsample2D> up;
    // The last stage does not upsample, so four widths give three doublings, a factor of 8.
    if (i + 1 < widths.size()) up = std::make_shared<Upsample2D>(widths[i]);
    upBlocks.push_back(std::make_shared<VAEUpBlock>(std::move(resnets), std::move(up)));
    previous = widths[i];
  }
  registerChildList("upBlocks", upBlocks);
  registerChild("convNormOut", convNormOut = std::make_shared<GroupNorm>(groups, previous, 1e-6f));
  registerChild("convOut", convOut = std::make_shared<Conv2d>(previous, config.outChannels, std::pair{3, 3},
                                                              std::pair{1, 1}, std::pair{1, 1}));
}

Array VAEDecoder::operator()(const Array& z) const {
  Array h = (*convIn)(tensor::transpose(z, {0, 2, 3, 1}));
  h = (*midBlock)(h);
  for (const auto& block : upBlocks) h = (*block)(h);
  h = (*convOut)(convNormOut->withSiLU(h));
  return tensor::transpose(h, {0, 3, 1, 2});
}

}  // namespace flux2
