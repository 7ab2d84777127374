#pragma once
// One decoder layer of the language models and the speech synthesiser's transformers:
// h = x + attention(norm(x)); out = h + feedForward(norm(h)), with grouped-query attention over a
// key/value cache and a gated feed-forward, down(silu(gate(x)) · up(x)). What sets a family's
// layer apart is a field of its DecoderBlockSpec or its rotary (DecoderRotary).
//
// A decoding step is a handful of nodes, each one parallel region: the norm with the query, key
// and value projections as one product (LinearStack); the attention over the cache with the
// per-head norms and the rotation inside it (KVCache::attendInPlace); the output projection with
// the residual add (fast::linear); the second norm with the gate and up projections and the gated
// unit; the down projection with its residual add. What cannot run so (a rotation by position ids
// or tables, an explicit mask, a prefill into an empty cache, the elementwise form) runs as the
// separate ops, which give the same values.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Tensor/Fast.h"
#include "Tensor/NN/DecoderRotary.h"
#include "Tensor/NN/KVCache.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/LinearStack.h"

namespace tensor::nn {

// The names of the block's modules in its parameter tree.
enum class DecoderNaming {
  checkpoint,  // the checkpoints' own: self_attn.q_proj, self_attn.rope, mlp.gate_proj, input_layernorm, …
  members,     // the members' names: selfAttn.qProj, mlp.gateProj, inputLayerNorm, … (the rotary unnamed)
};

// The sizes of one decoder layer and what differs between the families.
struct DecoderBlockSpec {
  int64_t hiddenSize = 0;
  int64_t numHeads = 0;
  int64_t numKVHeads = 0;
  int64_t headDim = 0;
  int64_t intermediateSize = 0;
  float rmsNormEps = 1e-6f;
  bool attentionBias = false;
  bool mlpBias = false;
  bool queryKeyNorms = false;  // per-head RMS norms of queries and keys before the rotation
  // The query projection gives each head its queries and then as many gate values; the attention
  // is multiplied by sigmoid(gate) before the output projection.
  bool outputGate = false;
  // fused: each norm one kernel, a step's attention one node over the cache. elementwise: the
  // norms as separate ops (a 16-bit input comes out in float32), the attention as separate ops and
  // the gate compiled once for the process, as the language models' checkpoints were checked against.
  RMSNorm::Form form = RMSNorm::Form::fused;
  // Queries, keys, values and mask converted to this dtype for the attention, the result back.
  std::optional<Dtype> attentionDtype;
  // A few rows' projections of one input as one product over their weights stacked into one
  // array; false: each over its own weights where they lie.
  bool stackedProjections = true;
  DecoderNaming naming = DecoderNaming::checkpoint;
};

// Makes the block's linear layers (a family's packed placeholders, say); none: plain Linear.
using MakeLinear = std::function<std::shared_ptr<Linear>(int64_t inputDims, int64_t outputDims, bool bias)>;

class DecoderAttention : public Module {
 public:
  DecoderAttention(const DecoderBlockSpec& spec, std::shared_ptr<DecoderRotary> rotary, const MakeLinear& make = {});
  // x + the output projection of the attention over norm(x), x [B, L, hiddenSize]; mask none (a
  // null array too), the causal rule or an additive array; with a cache the L new keys and values
  // are appended to it (positions.offset of them cached before).
  Array operator()(const Array& x, const RMSNorm& norm, const fast::AttentionMask& mask,
                   const DecoderPositions& positions, KVCache* cache) const;

  int64_t hiddenSize, numHeads, numKVHeads, headDim;
  float scale;  // 1/sqrt(headDim)
  std::shared_ptr<Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<RMSNorm> qNorm, kNorm;  // null without query/key norms
  std::shared_ptr<DecoderRotary> rope;

 private:
  // The norms and rotation of the heads as one transform, or false when they are not one.
  bool headTransform(const DecoderPositions& positions, fast::HeadTransform& transform) const;
  // The attention with the heads so transformed: a step in place in the cache, else the
  // transform's ops and the attention over the cache (or the new rows alone).
  Array transformed(const Array& q, const Array& k, const Array& v, const fast::AttentionMask& mask,
                    const fast::HeadTransform& transform, KVCache* cache) const;
  // The attention as separate ops, [B, L, numHeads·headDim].
  Array separate(const Array& q, const Array& k, const Array& v, const fast::AttentionMask& mask,
                 const DecoderPositions& positions, KVCache* cache) const;

  bool outputGate_;
  RMSNorm::Form form_;
  std::optional<Dtype> attentionDtype_;
  LinearStack qkv_;
};

class DecoderMLP : public Module {
 public:
  explicit DecoderMLP(const DecoderBlockSpec& spec, const MakeLinear& make = {});
  // x + down(silu(gate(norm(x))) · up(norm(x))).
  Array operator()(const Array& x, const RMSNorm& norm) const;

  std::shared_ptr<Linear> gateProj, upProj, downProj;

 private:
  RMSNorm::Form form_;
  LinearStack gateUp_;
};

// h = x + attention(norm(x)); out = h + mlp(norm(h)).
class DecoderBlock : public Module {
 public:
  DecoderBlock(const DecoderBlockSpec& spec, std::shared_ptr<DecoderRotary> rotary, const MakeLinear& make = {});
  Array operator()(const Array& x, const fast::AttentionMask& mask, const DecoderPositions& positions,
                   KVCache* cache) const;

  std::shared_ptr<DecoderAttention> selfAttn;
  std::shared_ptr<DecoderMLP> mlp;
  std::shared_ptr<RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

}  // namespace tensor::nn
