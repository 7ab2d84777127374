#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Sinusoidal projection of scalar times: [N] -> float32 [N, 2 * floor(numChannels / 2)].
class Timesteps : public tensor::nn::Module {
 public:
  Timesteps(int64_t numChannels, bool flipSinToCos, float downscaleFreqShift, float scale);
  std::string typeName() const override { return "Timesteps"; }
  tensor::Array operator()(const tensor::Array& timesteps) const;

  const int64_t numChannels;
  const bool flipSinToCos;
  const float downscaleFreqShift;
  const float scale;
};

// linear2(activation(linear1(x))).
class TimestepEmbedding : public tensor::nn::Module {
 public:
  // activationFn: "silu"/"swish", "gelu" (exact), "relu"; anything else means SiLU.
  TimestepEmbedding(int64_t inChannels, int64_t timeEmbedDim, const std::string& activationFn = "silu");
  std::string typeName() const override { return "TimestepEmbedding"; }
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Linear> linear1;
  std::shared_ptr<tensor::nn::Linear> linear2;
  std::function<tensor::Array(const tensor::Array&)> activation;
};

// Time embedding plus, for guidance-distilled models, a guidance embedding.
class Flux2TimestepGuidanceEmbeddings : public tensor::nn::Module {
 public:
  Flux2TimestepGuidanceEmbeddings(int64_t embeddingDim, int64_t timeEmbedDim, bool useGuidanceEmbeds);
  std::string typeName() const override { return "Flux2TimestepGuidanceEmbeddings"; }
  // timestep [B], guidance [B] or null -> [B, timeEmbedDim].
  virtual tensor::Array operator()(const tensor::Array& timestep, const tensor::Array& guidance = {}) const;

  std::shared_ptr<Timesteps> timeProj;
  std::shared_ptr<TimestepEmbedding> timestepEmbedder;
  std::shared_ptr<TimestepEmbedding> guidanceEmbedder;  // null without guidance embeds
  const bool useGuidanceEmbeds;
};

// Projection of a pooled text embedding (with bias).
class PooledTextProjection : public tensor::nn::Module {
 public:
  PooledTextProjection(int64_t inputDim, int64_t outputDim);
  std::string typeName() const override { return "PooledTextProjection"; }
  tensor::Array operator()(const tensor::Array& x) const { return (*linear)(x); }

  std::shared_ptr<tensor::nn::Linear> linear;
};

}  // namespace flux2
