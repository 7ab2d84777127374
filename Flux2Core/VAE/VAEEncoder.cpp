/*
 * Compresses a channels-first image into the mean and log-variance of a latent distribution, then
 * returns the mean or a random draw from it. The layers run in channels-last layout between two
 * transposes, through the stages first and the middle block after them. The encode method feeds
 * the resulting moments to the static posterior step.
 */
#include "Flux2Core/VAE/VAEEncoder.h"

#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Conv2d;

VAEEncoder::VAEEncoder(const VAEConfig& config) : config(config) {
  if (config.blockOutChannels.empty()) throw Flux2Error::invalidConfiguration("VAE channel list is empty");
  const auto& widths = config.blockOutChannels;
  const int64_t groups = config.normNumGroups;
  registerChild("convIn", convIn = std::make_shared<Conv2d>(config.inChannels, widths.at(0), std::pair{3, 3},
                                                            std::pair{1, 1}, std::pair{1, 1}));
  int64_t previous = widths[0];
  for (size_t i = 0; i < widths.size(); ++i) {
    std::vector<std::shared_ptr<ResnetBlock2D>> resnets;
    // Only the first block of a stage changes the width, so layersPerBlock must be at least 1
    // wherever neighbouring widths differ.
    for (int64_t j = 0; j < config.layersPerBlock; ++j) {
      resnets.push_back(std::make_shared<ResnetBlock2D>(j == 0 ? previous : widths[i], widths[i], groups));
    }
    std::shared_ptr<Downsample2D> down;
    // No downsampling follows the last stage, so four widths halve the size three times: 512
    // pixels become 64.
    if (i + 1 < widths.size()) down = std::make_shared<Downsample2D>(widths[i]);
    downBlocks.push_back(std::make_shared<VAEDownBlock>(std::move(resnets), std::move(down)));
    previous = widths[i];
  }
  registerChildList("downBlocks", downBlocks);
  registerChild("midBlock", midBlock = std::make_shared<VAEMidBlock>(previous, groups));
  registerChild("convNormOut", convNormOut = std::make_shared<GroupNorm>(groups, previous, 1e-6f));
  // Twice the latent channels leave room for a mean and a log-variance per latent value.
  registerChild("convOut", convOut = std::make_shared<Conv2d>(previous, 2 * config.latentChannels, std::pair{3, 3},
                                                              std::pair{1, 1}, std::pair{1, 1}));
}

Array VAEEncoder::operator()(const Array& x) const {
  Array h = (*convIn)(tensor::transpose(x, {0, 2, 3, 1}));
  for (const auto& block : downBlocks) h = (*block)(h);
  h = (*midBlock)(h);
  h = (*convOut)(convNormOut->withSiLU(h));
  return tensor::transpose(h, {0, 3, 1, 2});
}

Array VAEEncoder::posterior(const Array& moments, int64_t latentChannels, bool samplePosterior) {
  Array mean = tensor::sliceAxis(moments, 1, 0, latentChannels);
  // Without sampling the result is deterministic, and no random numbers are drawn.
  if (!samplePosterior) return mean;
  Array logvar = tensor::sliceAxis(moments, 1, latentChannels, 2 * latentChannels);
  Array noise = tensor::random::normal(mean.shape(), tensor::float32);
  // Half the log-variance in the exponent gives the standard deviation: a variance of 4 scales the
  // noise by 2.
  return mean + tensor::exp(logvar * 0.5f) * noise;
}

Array VAEEncoder::encode(const Array& x, bool samplePosterior) const {
  return posterior((*this)(x), config.latentChannels, samplePosterior);
}

}  // namespace flux2
