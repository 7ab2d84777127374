#pragma once

#include <array>
#include <memory>

#include "FluxTextEncoders/Configuration/Qwen35Config.h"
#include "Tensor/NN/Layers.h"

namespace fluxtext {

// RMS norm of the last axis times SiLU of a gate.
class Qwen35RMSNormGated : public tensor::nn::Module {
 public:
  Qwen35RMSNormGated(int64_t dimensions, float eps);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& gate) const;

  tensor::Array weight;
  float eps;
};

// What a linear layer carries from one call to the next: the last convKernelSize − 1 projected
// frames before the convolution [B, K − 1, convDim] and the recurrent state [B, Hv, Dv, Dk] in
// float32. A null entry stands for zeros.
using Qwen35DeltaState = std::array<tensor::Array, 2>;

// The linear-attention token mixer of Qwen3.5: projections, a causal depthwise convolution with
// SiLU, normalised queries and keys, and the gated delta rule over a fixed-size state per head.
class Qwen35GatedDeltaNet : public tensor::nn::Module {
 public:
  explicit Qwen35GatedDeltaNet(const Qwen35TextConfig& config);
  // x [B, L, hiddenSize]; mask [B, L] (zero entries blank their frame) or null; the state is read
  // and replaced. Feeding a sequence in several calls gives what one call over all of it gives.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, Qwen35DeltaState& state) const;

  // exp(−exp(aLog) · log(1 + exp(a + dtBias))) in float32: the per-token decay of each head.
  static tensor::Array computeGating(const tensor::Array& aLog, const tensor::Array& a, const tensor::Array& dtBias);

  Qwen35TextConfig config;
  int64_t hiddenSize, numVHeads, numKHeads, headKDim, headVDim, keyDim, valueDim, convKernelSize, convDim;
  std::shared_ptr<tensor::nn::Linear> in_proj_qkv, in_proj_z, in_proj_b, in_proj_a, out_proj;
  std::shared_ptr<tensor::nn::Conv1d> conv1d;
  std::shared_ptr<Qwen35RMSNormGated> norm;
  tensor::Array A_log;
  tensor::Array dt_bias;
};

}  // namespace fluxtext
