#pragma once

#include <memory>

#include "FluxTextEncoders/Configuration/Qwen35Config.h"
#include "FluxTextEncoders/Model/KVCache.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35MRoPE.h"
#include "FluxTextEncoders/Model/RMSNorm.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/LinearStack.h"

namespace fluxtext {

// Gated softmax attention of the Qwen3.5 full-attention layers: q_proj yields a query and a gate
// half per head; queries and keys are RMS-normed per head and partially rotated; the attention
// output is multiplied by sigmoid(gate) before o_proj.
class Qwen35Attention : public tensor::nn::Module {
 public:
  explicit Qwen35Attention(const Qwen35TextConfig& config);
  // x [B, L, hiddenSize]; an additive mask or null; positionIds [3, B, L]; with a cache the new
  // keys and values are appended and attention runs over every cached position.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, const tensor::Array& positionIds,
                           KVCache* cache) const;

  Qwen35TextConfig config;
  int64_t numHeads, numKVHeads, headDim;
  float scale;
  int64_t rotaryDim;
  std::shared_ptr<tensor::nn::Linear> q_proj, k_proj, v_proj, o_proj;
  std::shared_ptr<RMSNorm> q_norm, k_norm;
  std::shared_ptr<Qwen35MRoPE> rope;

 private:
  tensor::nn::LinearStack qkv_{{&q_proj, &k_proj, &v_proj}};
};

}  // namespace fluxtext
