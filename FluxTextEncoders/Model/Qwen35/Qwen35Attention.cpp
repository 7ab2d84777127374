/*
 * Runs softmax attention whose output is scaled per feature by a learned sigmoid gate. One
 * projection supplies both queries and gates; queries and keys are normalised and rotated, then
 * joined with cached history before the attention kernel runs. The only state carried between
 * calls is in the caller's cache, so positions must continue from the tokens already held there.
 */
#include "FluxTextEncoders/Model/Qwen35/Qwen35Attention.h"

#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::Linear;

// q_proj is twice the usual width to make room for the gate. The scale is 1 / sqrt(headDim), so
// headDim = 64 gives 0.125.
Qwen35Attention::Qwen35Attention(const Qwen35TextConfig& c)
    : config(c),
      numHeads(c.numAttentionHeads),
      numKVHeads(c.numKeyValueHeads),
      headDim(c.headDim),
      scale(std::pow(float(c.headDim), -0.5f)),
      rotaryDim(c.rotaryDim()) {
  const bool bias = c.attentionBias;
  registerChild("q_proj", q_proj = std::make_shared<Linear>(c.hiddenSize, 2 * numHeads * headDim, bias));
  registerChild("k_proj", k_proj = std::make_shared<Linear>(c.hiddenSize, numKVHeads * headDim, bias));
  registerChild("v_proj", v_proj = std::make_shared<Linear>(c.hiddenSize, numKVHeads * headDim, bias));
  registerChild("o_proj", o_proj = std::make_shared<Linear>(numHeads * headDim, c.hiddenSize, bias));
  registerChild("q_norm", q_norm = std::make_shared<RMSNorm>(headDim, c.rmsNormEps));
  registerChild("k_norm", k_norm = std::make_shared<RMSNorm>(headDim, c.rmsNormEps));
  registerChild("rope", rope = std::make_shared<Qwen35MRoPE>(rotaryDim, c.ropeTheta, c.mropeSectionSizes));
}

Array Qwen35Attention::operator()(const Array& x, const Array& mask, const Array& positionIds, KVCache* cache) const {
  const int64_t B = x.shape(0), L = x.shape(1);
  // Per head: the query's headDim features, then the gate's.
  const std::vector<Array> qkv = qkv_(x);
  const Array qg = tensor::reshape(qkv[0], {B, L, numHeads, 2 * headDim});
  Array q = tensor::sliceAxis(qg, 3, 0, headDim);
  const Array gate = tensor::reshape(tensor::sliceAxis(qg, 3, headDim, 2 * headDim), {B, L, numHeads * headDim});
  Array k = tensor::reshape(qkv[1], {B, L, numKVHeads, headDim});
  Array v = tensor::reshape(qkv[2], {B, L, numKVHeads, headDim});
  q = (*q_norm)(q);
  k = (*k_norm)(k);
  // Rotation and attention work on [B, heads, L, headDim], so the length axis moves behind the
  // heads.
  q = tensor::transpose(q, {0, 2, 1, 3});
  k = tensor::transpose(k, {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  const auto [cos, sin] = rope->computeCosSin(positionIds);
  q = Qwen35MRoPE::applyPartialRotary(q, cos, sin, rotaryDim);
  k = Qwen35MRoPE::applyPartialRotary(k, cos, sin, rotaryDim);
  // Keys enter the cache already rotated, so positionIds covers just the new tokens and old keys
  // must not be turned again. Queries stay L long, and so does the output.
  if (cache) std::tie(k, v) = cache->update(k, v);
  // The attention kernel serves query head h from key/value head h / (numHeads / numKVHeads).
  tensor::fast::AttentionMask m;
  if (!mask.isNull()) m = mask;
  Array out = tensor::fast::scaledDotProductAttention(q, k, v, scale, m);
  // Heads are folded back into the gate's [B, L, numHeads * headDim] layout so that the two
  // multiply feature by feature.
  out = tensor::reshape(tensor::transpose(out, {0, 2, 1, 3}), {B, L, numHeads * headDim});
  return (*o_proj)(out * tensor::sigmoid(gate));
}

}  // namespace fluxtext
