#pragma once

#include <cstdint>
#include <memory>

#include "FluxTextEncoders/Model/KVCache.h"
#include "FluxTextEncoders/Model/RMSNorm.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/LinearStack.h"

namespace fluxtext {

// What the layers of one forward call know of its positions.
struct DecoderPositions {
  int64_t offset = 0;         // positions cached before the call (the first new token's position)
  tensor::Array positionIds;  // one row of positions per rotary section; null for plain rotary tables
  tensor::Array queryScale;   // [1, 1, L, 1] factor of each query row after rotation; null for none
};

// Turns query and key heads [B, heads, L, headDim] by their positions. Holds no parameters.
class DecoderRotary : public tensor::nn::Module {
 public:
  virtual tensor::Array rotate(const tensor::Array& x, const DecoderPositions& positions) const = 0;
};

// Rotary embedding of the first `dimensions` head features, pairing feature j with j + dims/2
// (or adjacent pairs when traditional), counted from the call's offset.
class RotaryEmbedding : public DecoderRotary {
 public:
  RotaryEmbedding(int dimensions, bool traditional, float base, float scale);
  tensor::Array operator()(const tensor::Array& x, int64_t offset) const;
  tensor::Array rotate(const tensor::Array& x, const DecoderPositions& positions) const override;

  int dimensions;
  bool traditional;
  float base;
  float scale;
};

// What differs between the decoder families in one layer's shape.
struct DecoderLayerSpec {
  int64_t hiddenSize = 0;
  int64_t numHeads = 0;
  int64_t numKVHeads = 0;
  int64_t headDim = 0;
  int64_t intermediateSize = 0;
  float rmsNormEps = 1e-6f;
  bool attentionBias = false;
  bool mlpBias = false;
  bool queryKeyNorms = false;  // per-head RMS norms of queries and keys before the rotation
};

// The layer shape of a configuration record with the usual field names.
template <typename Config>
DecoderLayerSpec layerSpecOf(const Config& c, bool mlpBias, bool queryKeyNorms) {
  return {c.hiddenSize,       c.numAttentionHeads, c.numKeyValueHeads, c.headDim,
          c.intermediateSize, c.rmsNormEps,        c.attentionBias,    mlpBias,
          queryKeyNorms};
}

class DecoderAttention : public tensor::nn::Module {
 public:
  DecoderAttention(const DecoderLayerSpec& spec, std::shared_ptr<DecoderRotary> rope);
  // x [B, L, hiddenSize], an additive mask or null, the call's positions; with a cache the L new
  // keys and values are appended to it.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, const DecoderPositions& positions,
                           KVCache* cache) const;

  int64_t hiddenSize, numHeads, numKVHeads, headDim;
  float scale;  // 1/sqrt(headDim)
  std::shared_ptr<tensor::nn::Linear> q_proj, k_proj, v_proj, o_proj;
  std::shared_ptr<RMSNorm> q_norm, k_norm;  // null without query/key norms
  std::shared_ptr<DecoderRotary> rope;

 private:
  tensor::nn::LinearStack qkv_{{&q_proj, &k_proj, &v_proj}};
};

// down(silu(gate(x)) · up(x)), the gate compiled once for the process.
class DecoderMLP : public tensor::nn::Module {
 public:
  explicit DecoderMLP(const DecoderLayerSpec& spec);
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Linear> gate_proj, up_proj, down_proj;

 private:
  tensor::nn::LinearStack gateUp_{{&gate_proj, &up_proj}};
};

// h = x + attention(norm(x)); out = h + mlp(norm(h)).
class DecoderLayer : public tensor::nn::Module {
 public:
  DecoderLayer(const DecoderLayerSpec& spec, std::shared_ptr<DecoderRotary> rope);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, const DecoderPositions& positions,
                           KVCache* cache) const;

  std::shared_ptr<DecoderAttention> self_attn;
  std::shared_ptr<DecoderMLP> mlp;
  std::shared_ptr<RMSNorm> input_layernorm, post_attention_layernorm;
};

}  // namespace fluxtext
