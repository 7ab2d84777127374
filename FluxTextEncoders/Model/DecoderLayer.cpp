/*
 * Computes one decoder layer: normalised attention, then a normalised gated feed-forward, each
 * added back to its input. The mask, positions and optional cache go to attention alone; the
 * feed-forward treats each position by itself. Attention projects, normalises, rotates, scales and
 * then caches, and that order decides what the cache holds. The constructors register the
 * submodules under the names that lead to their parameters, so renaming one changes its parameter
 * path.
 */
#include "FluxTextEncoders/Model/DecoderLayer.h"

#include <cmath>

#include "FluxTextEncoders/Model/DecoderGate.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::Linear;

RotaryEmbedding::RotaryEmbedding(int dimensions, bool traditional, float base, float scale)
    : dimensions(dimensions), traditional(traditional), base(base), scale(scale) {}

Array RotaryEmbedding::operator()(const Array& x, int64_t offset) const {
  return tensor::fast::rope(x, dimensions, traditional, base, scale, offset);
}

// Reads only the offset, so any positionIds in the record have no effect with this embedding.
Array RotaryEmbedding::rotate(const Array& x, const DecoderPositions& positions) const {
  return (*this)(x, positions.offset);
}

DecoderAttention::DecoderAttention(const DecoderLayerSpec& s, std::shared_ptr<DecoderRotary> rotary)
    : hiddenSize(s.hiddenSize),
      numHeads(s.numHeads),
      numKVHeads(s.numKVHeads),
      headDim(s.headDim),
      scale(1.0f / std::sqrt(float(s.headDim))),
      rope(std::move(rotary)) {
  // Heads times headDim need not equal hiddenSize; o_proj maps the width back. With 32 query
  // heads, 8 key/value heads and headDim 128, q_proj yields 4096 features, k_proj and v_proj 1024
  // each.
  registerChild("q_proj", q_proj = std::make_shared<Linear>(hiddenSize, numHeads * headDim, s.attentionBias));
  registerChild("k_proj", k_proj = std::make_shared<Linear>(hiddenSize, numKVHeads * headDim, s.attentionBias));
  registerChild("v_proj", v_proj = std::make_shared<Linear>(hiddenSize, numKVHeads * headDim, s.attentionBias));
  registerChild("o_proj", o_proj = std::make_shared<Linear>(numHeads * headDim, hiddenSize, s.attentionBias));
  if (s.queryKeyNorms) {
    q_norm = std::make_shared<RMSNorm>(headDim, s.rmsNormEps);
    k_norm = std::make_shared<RMSNorm>(headDim, s.rmsNormEps);
  }
  registerChild("q_norm", q_norm);
  registerChild("k_norm", k_norm);
  registerChild("rope", rope);
}

Array DecoderAttention::operator()(const Array& x, const Array& mask, const DecoderPositions& positions,
                                   KVCache* cache) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  // The results come in the order the stack was declared with: queries, keys, values.
  const std::vector<Array> qkv = qkv_(x);
  Array q = tensor::reshape(qkv[0], {B, L, numHeads, headDim});
  Array k = tensor::reshape(qkv[1], {B, L, numKVHeads, headDim});
  Array v = tensor::reshape(qkv[2], {B, L, numKVHeads, headDim});
  // Normalised while headDim is the last axis, so each head of each position is scaled separately.
  if (q_norm) q = (*q_norm)(q);
  if (k_norm) k = (*k_norm)(k);
  // The rotation expects [B, heads, L, headDim], hence the transpose first.
  q = rope->rotate(tensor::transpose(q, {0, 2, 1, 3}), positions);
  k = rope->rotate(tensor::transpose(k, {0, 2, 1, 3}), positions);
  v = tensor::transpose(v, {0, 2, 1, 3});
  // Only queries are scaled; the factor broadcasts over batch, heads and features, and cached keys
  // stay free of it.
  if (!positions.queryScale.isNull()) q = q * positions.queryScale;
  // Keys are cached after rotation, so earlier ones keep their own positions and are not rotated
  // again. From here k and v span the whole history while q still has L rows.
  if (cache) std::tie(k, v) = cache->update(k, v);
  // The attention kernel serves query head h from key/value head h / (numHeads / numKVHeads).
  tensor::fast::AttentionMask m;
  if (!mask.isNull()) m = mask;
  Array out = tensor::fast::scaledDotProductAttention(q, k, v, scale, m);
  // Heads must sit next to their features again before flattening, or the reshape would mix
  // positions with heads.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, L, numHeads * headDim});
  return (*o_proj)(out);
}

DecoderMLP::DecoderMLP(const DecoderLayerSpec& s) {
  registerChild("gate_proj", gate_proj = std::make_shared<Linear>(s.hiddenSize, s.intermediateSize, s.mlpBias));
  registerChild("up_proj", up_proj = std::make_shared<Linear>(s.hiddenSize, s.intermediateSize, s.mlpBias));
  registerChild("down_proj", down_proj = std::make_shared<Linear>(s.intermediateSize, s.hiddenSize, s.mlpBias));
}

Array DecoderMLP::operator()(const Array& x) const {
  static const tensor::ArrayFunction compiledGate = makeCompiledGate();
  // The gate projection must be first: the compiled function applies silu to its first input only.
  return (*down_proj)(compiledGate(gateUp_(x))[0]);
}

DecoderLayer::DecoderLayer(const DecoderLayerSpec& s, std::shared_ptr<DecoderRotary> rope) {
  registerChild("self_attn", self_attn = std::make_shared<DecoderAttention>(s, std::move(rope)));
  registerChild("mlp", mlp = std::make_shared<DecoderMLP>(s));
  registerChild("input_layernorm", input_layernorm = std::make_shared<RMSNorm>(s.hiddenSize, s.rmsNormEps));
  registerChild("post_attention_layernorm",
                post_attention_layernorm = std::make_shared<RMSNorm>(s.hiddenSize, s.rmsNormEps));
}

Array DecoderLayer::operator()(const Array& x, const Array& mask, const DecoderPositions& positions,
                               KVCache* cache) const {
  // With a cache this call appends to it, so running the layer twice on one input stores its keys
  // twice.
  const Array h = x + (*self_attn)((*input_layernorm)(x), mask, positions, cache);
  return h + (*mlp)((*post_attention_layernorm)(h));
}

}  // namespace fluxtext
