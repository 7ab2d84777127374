#pragma once

#include <string>

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Group normalisation of channels-last [B, H, W, C]; groups are runs of consecutive channels and
// the statistics are taken in float32.
class GroupNorm : public tensor::nn::Module {
 public:
  GroupNorm(int64_t numGroups, int64_t numChannels, float eps);
  std::string typeName() const override { return "GroupNorm"; }
  tensor::Array operator()(const tensor::Array& x) const;
  // silu(operator()(x)) in the same pass.
  tensor::Array withSiLU(const tensor::Array& x) const;

  const int64_t numGroups;
  const int64_t numChannels;
  const float eps;
  tensor::Array weight;  // float32 [C], ones
  tensor::Array bias;    // float32 [C], zeros

 private:
  tensor::Array normalize(const tensor::Array& x, bool silu) const;
};

// Batch normalisation of channels-last [B, H, W, C]; the VAE keeps its latent statistics here.
// The running statistics are stored arrays, not parameters: the loaders replace them directly.
class BatchNorm2d : public tensor::nn::Module {
 public:
  BatchNorm2d(int64_t numFeatures, float eps, float momentum, bool trackRunningStats);
  std::string typeName() const override { return "BatchNorm2d"; }
  // Training normalises with the batch statistics (and updates the running ones when tracking).
  tensor::Array operator()(const tensor::Array& x, bool training);

  const int64_t numFeatures;
  const float eps;
  const float momentum;
  const bool trackRunningStats;
  tensor::Array weight;       // ones
  tensor::Array bias;         // zeros
  tensor::Array runningMean;  // zeros
  tensor::Array runningVar;   // ones
};

}  // namespace flux2
