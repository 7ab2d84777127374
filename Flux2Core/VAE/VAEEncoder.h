#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/VAEConfig.h"
#include "Flux2Core/VAE/VAEBlocks.h"
#include "Flux2Core/VAE/VAENorms.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Image [B, 3, H, W] -> latent moments [B, 2 × latentChannels, H/8, W/8] (means first).
class VAEEncoder : public tensor::nn::Module {
 public:
  explicit VAEEncoder(const VAEConfig& config);
  std::string typeName() const override { return "VAEEncoder"; }
  virtual tensor::Array operator()(const tensor::Array& x) const;
  // The posterior mean, or a sample mean + e^(logvar / 2) × noise.
  virtual tensor::Array encode(const tensor::Array& x, bool samplePosterior) const;

  // Splits channels-first moments into mean and log-variance and samples when asked.
  static tensor::Array posterior(const tensor::Array& moments, int64_t latentChannels, bool samplePosterior);

  const VAEConfig config;
  std::shared_ptr<tensor::nn::Conv2d> convIn;
  std::vector<std::shared_ptr<VAEDownBlock>> downBlocks;
  std::shared_ptr<VAEMidBlock> midBlock;
  std::shared_ptr<GroupNorm> convNormOut;
  std::shared_ptr<tensor::nn::Conv2d> convOut;
};

}  // namespace flux2
