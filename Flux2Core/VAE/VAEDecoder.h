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

// Latent [B, latentChannels, h, w] -> image [B, outChannels, 8h, 8w] (with four stage widths).
class VAEDecoder : public tensor::nn::Module {
 public:
  explicit VAEDecoder(const VAEConfig& config);
  std::string typeName() const override { return "VAEDecoder"; }
  virtual tensor::Array operator()(const tensor::Array& z) const;

  const VAEConfig config;
  std::shared_ptr<tensor::nn::Conv2d> convIn;
  std::shared_ptr<VAEMidBlock> midBlock;
  std::vector<std::shared_ptr<VAEUpBlock>> upBlocks;  // in application order
  std::shared_ptr<GroupNorm> convNormOut;
  std::shared_ptr<tensor::nn::Conv2d> convOut;
};

}  // namespace flux2
