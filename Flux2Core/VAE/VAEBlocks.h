#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Flux2Core/VAE/AttentionBlock.h"
#include "Flux2Core/VAE/Resampling.h"
#include "Flux2Core/VAE/ResnetBlock2D.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// A stage of residual blocks with an optional resampler: keys "0.<j>" (residual blocks) and
// "1" (the resampler), the pair layout of the checkpoints.
template <typename Sampler>
class VAEStage : public tensor::nn::Module {
 public:
  VAEStage(std::vector<std::shared_ptr<ResnetBlock2D>> resnets, std::shared_ptr<Sampler> sampler)
      : resnets(std::move(resnets)), sampler(std::move(sampler)) {
    registerChildList("0", this->resnets);
    registerChild("1", this->sampler);
  }
  std::string typeName() const override { return "VAEStage"; }
  tensor::Array operator()(tensor::Array x) const {
    for (const auto& r : resnets) x = (*r)(x);
    return sampler ? (*sampler)(x) : x;
  }

  std::vector<std::shared_ptr<ResnetBlock2D>> resnets;
  std::shared_ptr<Sampler> sampler;  // null in the last stage
};

using VAEDownBlock = VAEStage<Downsample2D>;
using VAEUpBlock = VAEStage<Upsample2D>;

// Residual block, attention block, residual block under keys "0", "1", "2".
class VAEMidBlock : public tensor::nn::Module {
 public:
  VAEMidBlock(int64_t channels, int64_t numGroups);
  std::string typeName() const override { return "VAEMidBlock"; }
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<ResnetBlock2D> first;
  std::shared_ptr<AttentionBlock> attention;
  std::shared_ptr<ResnetBlock2D> second;
};

}  // namespace flux2
