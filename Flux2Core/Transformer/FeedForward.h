#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// silu(a) × b and gelu(a) × b as compiled functions, built once for the process.
tensor::Array siluGate(const tensor::Array& a, const tensor::Array& b);
tensor::Array geluGate(const tensor::Array& a, const tensor::Array& b);

// proj(x) split in two halves a | b, then silu(a) × b.
class SwiGLU : public tensor::nn::Module {
 public:
  SwiGLU(int64_t dim, int64_t innerDim, bool bias);
  std::string typeName() const override { return "SwiGLU"; }
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Linear> proj;
  const int64_t dim;
  const int64_t innerDim;
};

// proj(x) split in two halves a | b, then gelu(a) × b (exact GELU).
class GEGLU : public tensor::nn::Module {
 public:
  GEGLU(int64_t dim, int64_t innerDim, bool bias);
  std::string typeName() const override { return "GEGLU"; }
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Linear> proj;
  const int64_t dim;
  const int64_t innerDim;
};

// linearOut(SwiGLU(x)); innerDim defaults to 4 × dim.
class Flux2FeedForward : public tensor::nn::Module {
 public:
  Flux2FeedForward(int64_t dim, std::optional<int64_t> innerDim, bool bias);
  std::string typeName() const override { return "Flux2FeedForward"; }
  tensor::Array operator()(const tensor::Array& x) const;

  const int64_t dim;
  const int64_t innerDim;
  std::shared_ptr<SwiGLU> activation;
  std::shared_ptr<tensor::nn::Linear> linearOut;
};

// The same network with separate gate and up projections.
class Flux2FeedForwardSplit : public tensor::nn::Module {
 public:
  Flux2FeedForwardSplit(int64_t dim, std::optional<int64_t> innerDim, bool bias);
  std::string typeName() const override { return "Flux2FeedForwardSplit"; }
  tensor::Array operator()(const tensor::Array& x) const;

  const int64_t dim;
  const int64_t innerDim;
  std::shared_ptr<tensor::nn::Linear> linearGate;
  std::shared_ptr<tensor::nn::Linear> linearUp;
  std::shared_ptr<tensor::nn::Linear> linearDown;
};

// A feed-forward under the key "feedForward".
class Flux2ContextFeedForward : public tensor::nn::Module {
 public:
  Flux2ContextFeedForward(int64_t dim, std::optional<int64_t> innerDim, bool bias);
  std::string typeName() const override { return "Flux2ContextFeedForward"; }
  tensor::Array operator()(const tensor::Array& x) const { return (*feedForward)(x); }

  std::shared_ptr<Flux2FeedForward> feedForward;
};

}  // namespace flux2
