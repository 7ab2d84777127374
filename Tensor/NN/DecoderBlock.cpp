/*
 * Runs a pre-norm transformer decoder layer: attention, then a gated MLP, each adding its own
 * input back to its result. The block owns the two layer norms but passes them into its children,
 * which hand them to their stacked projections together with the raw input. Attention then takes
 * one of two routes: a fused one, where norms and rotation travel in a HeadTransform, or separate
 * array ops for the options the fused one does not take. Both routes can use a KVCache and return
 * merged heads for the output projection.
 */
#include "Tensor/NN/DecoderBlock.h"

#include <cmath>
#include <variant>

#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace tensor::nn {

namespace {

// The tables in namesOf fill this struct by position, so a new field needs an entry at the same
// place in both, or the names after it shift.
struct DecoderNames {
  const char *selfAttn, *mlp, *inputNorm, *postNorm;
  const char *q, *k, *v, *o, *qNorm, *kNorm, *rope;
  const char *gate, *up, *down;
};

const DecoderNames& namesOf(DecoderNaming naming) {
  static const DecoderNames checkpoint{"self_attn",
                                       "mlp",
                                       "input_layernorm",
                                       "post_attention_layernorm",
                                       "q_proj",
                                       "k_proj",
                                       "v_proj",
                                       "o_proj",
                                       "q_norm",
                                       "k_norm",
                                       "rope",
                                       "gate_proj",
                                       "up_proj",
                                       "down_proj"};
  static const DecoderNames members{"selfAttn", "mlp",     "inputLayerNorm", "postAttentionLayerNorm",
                                    "qProj",    "kProj",   "vProj",          "oProj",
                                    "qNorm",    "kNorm",   nullptr,          "gateProj",
                                    "upProj",   "downProj"};
  return naming == DecoderNaming::checkpoint ? checkpoint : members;
}

std::shared_ptr<Linear> makeLayer(const MakeLinear& make, int64_t inputDims, int64_t outputDims, bool bias) {
  // A caller's factory, when given, makes every projection, so it can supply its own kind of
  // Linear.
  if (make) return make(inputDims, outputDims, bias);
  return std::make_shared<Linear>(inputDims, outputDims, bias);
}

}  // namespace

// qkv_ is given the addresses of the three projection pointers, not the layers, because the layers
// are made only in the body.
DecoderAttention::DecoderAttention(const DecoderBlockSpec& s, std::shared_ptr<DecoderRotary> rotary,
                                   const MakeLinear& make)
    : hiddenSize(s.hiddenSize),
      numHeads(s.numHeads),
      numKVHeads(s.numKVHeads),
      headDim(s.headDim),
      scale(1.0f / std::sqrt(float(s.headDim))),
      rope(std::move(rotary)),
      outputGate_(s.outputGate),
      form_(s.form),
      attentionDtype_(s.attentionDtype),
      qkv_({&qProj, &kProj, &vProj}, s.stackedProjections) {
  // Both attention routes call through rope without testing it, so a null one is stopped here.
  if (!rope) throw TensorError("DecoderAttention: no rotary embedding");
  const DecoderNames& n = namesOf(s.naming);
  // With an output gate the query projection also yields the gate and is twice as wide: 8 heads of
  // 64 give 1024 features instead of 512.
  const int64_t queries = (s.outputGate ? 2 : 1) * numHeads * headDim;
  registerChild(n.q, qProj = makeLayer(make, hiddenSize, queries, s.attentionBias));
  registerChild(n.k, kProj = makeLayer(make, hiddenSize, numKVHeads * headDim, s.attentionBias));
  registerChild(n.v, vProj = makeLayer(make, hiddenSize, numKVHeads * headDim, s.attentionBias));
  registerChild(n.o, oProj = makeLayer(make, numHeads * headDim, hiddenSize, s.attentionBias));
  // Without these norms the pointers stay null, which headTransform and separate test before use.
  if (s.queryKeyNorms) {
    qNorm = std::make_shared<RMSNorm>(headDim, s.rmsNormEps, s.form);
    kNorm = std::make_shared<RMSNorm>(headDim, s.rmsNormEps, s.form);
  }
  registerChild(n.qNorm, qNorm);
  registerChild(n.kNorm, kNorm);
  // The member naming has no name for the rotary embedding, so there it is used but not registered
  // as a child.
  if (n.rope) registerChild(n.rope, rope);
}

// Decides whether the fused route can serve this call and fills t for it. An output gate, a
// separate attention type or a query scale rules it out, as does a rotary embedding that cannot
// give a step transform. After false, t is not to be used.
bool DecoderAttention::headTransform(const DecoderPositions& positions, fast::HeadTransform& t) const {
  if (form_ != RMSNorm::Form::fused || outputGate_ || attentionDtype_ || !positions.queryScale.isNull()) return false;
  if (!rope->stepTransform(t, positions)) return false;
  if (qNorm) t.qNorm = qNorm->weight;
  if (kNorm) t.kNorm = kNorm->weight;
  // One eps serves both norms, which holds because the constructor builds them with the same
  // rmsNormEps.
  if (qNorm) t.eps = qNorm->eps;
  return true;
}

// attendInPlace receives no mask, so it is used only when the causal rule is enough. With a cache
// and a causal mask, a first prompt of 12 rows takes the separate head ops, and the single rows
// after it go in place. An explicit mask array, or a call without a cache, also takes the head
// ops.
Array DecoderAttention::transformed(const Array& q, const Array& k, const Array& v, const fast::AttentionMask& mask,
                                    const fast::HeadTransform& t, KVCache* cache) const {
  const int64_t L = q.shape(1);
  // The step's node applies the causal rule itself, which is no mask for a single row.
  const bool causal =
      std::holds_alternative<fast::Causal>(mask) || (std::holds_alternative<std::monostate>(mask) && L == 1);
  // A prompt into an empty cache is many rows: the separate ops spread them over the threads.
  if (cache && causal && !(cache->length() == 0 && L > 1)) return cache->attendInPlace(q, k, v, headDim, scale, t);
  const Array qh = fast::transformHeads(q, numHeads, t.qNorm, t);
  const Array kh = fast::transformHeads(k, numKVHeads, t.kNorm, t);
  // Values are only split into heads; the norm and the rotation apply to queries and keys.
  const Array vh = fast::splitHeads(v, numKVHeads);
  return fast::mergeHeads(cache ? cache->appendAndAttend(qh, kh, vh, scale, mask)
                                : fast::scaledDotProductAttention(qh, kh, vh, scale, mask));
}

Array DecoderAttention::separate(const Array& qRows, const Array& kRows, const Array& vRows,
                                 const fast::AttentionMask& mask, const DecoderPositions& positions,
                                 KVCache* cache) const {
  const int64_t B = qRows.shape(0), L = qRows.shape(1);
  Array q, gate;
  if (outputGate_) {
    // Per head: the query's headDim features, then the gate's.
    const Array qg = reshape(qRows, {B, L, numHeads, 2 * headDim});
    q = sliceAxis(qg, 3, 0, headDim);
    // The gate bypasses attention and is flattened to the shape of the merged output, which it
    // scales feature by feature at the end.
    gate = reshape(sliceAxis(qg, 3, headDim, 2 * headDim), {B, L, numHeads * headDim});
  } else {
    q = reshape(qRows, {B, L, numHeads, headDim});
  }
  // There may be fewer key/value heads than query heads, and they are not repeated here: with 8
  // and 2, query head 5 uses key/value head 5 / 4 = 1.
  Array k = reshape(kRows, {B, L, numKVHeads, headDim});
  Array v = reshape(vRows, {B, L, numKVHeads, headDim});
  // The norms run while headDim is the last axis and before the rotation, so the rotated values
  // are not normalized again.
  if (qNorm) q = (*qNorm)(q);
  if (kNorm) k = (*kNorm)(k);
  std::tie(q, k) = rope->rotate(transpose(q, {0, 2, 1, 3}), transpose(k, {0, 2, 1, 3}), positions);
  v = transpose(v, {0, 2, 1, 3});
  if (!positions.queryScale.isNull()) q = q * positions.queryScale;
  // Noted before the casts, so that the output returns to the queries' own type before the gate
  // and the residual.
  const Dtype dtype = q.dtype();
  fast::AttentionMask m = mask;
  if (attentionDtype_) {
    q = astype(q, *attentionDtype_);
    k = astype(k, *attentionDtype_);
    v = astype(v, *attentionDtype_);
    // Only a mask array has elements to cast; the other kinds pass through unchanged.
    if (const Array* additive = std::get_if<Array>(&mask)) m = astype(*additive, *attentionDtype_);
  }
  // The attention kernel serves query head h from key/value head h / (numHeads / numKVHeads).
  Array out = cache ? cache->appendAndAttend(q, k, v, scale, m) : fast::scaledDotProductAttention(q, k, v, scale, m);
  out = reshape(transpose(astype(out, dtype), {0, 2, 1, 3}), {B, L, numHeads * headDim});
  return gate.isNull() ? out : out * sigmoid(gate);
}

Array DecoderAttention::operator()(const Array& x, const RMSNorm& norm, const fast::AttentionMask& given,
                                   const DecoderPositions& positions, KVCache* cache) const {
  // A null array given as the mask means no mask. It is replaced by the default value so that the
  // later tests on the variant do not take it for an explicit mask.
  const Array* additive = std::get_if<Array>(&given);
  const fast::AttentionMask mask = additive && additive->isNull() ? fast::AttentionMask{} : given;
  const std::vector<Array> qkv = qkv_(x, &norm);
  fast::HeadTransform t;
  const Array out = headTransform(positions, t) ? transformed(qkv[0], qkv[1], qkv[2], mask, t, cache)
                                                : separate(qkv[0], qkv[1], qkv[2], mask, positions, cache);
  // The residual is x as it came in, before the norm, and it is added in the same step as the
  // output projection.
  return fast::linear(out, oProj->weights(), fast::LinearStep::add(x));
}

DecoderMLP::DecoderMLP(const DecoderBlockSpec& s, const MakeLinear& make)
    : form_(s.form), gateUp_({&gateProj, &upProj}, s.stackedProjections) {
  const DecoderNames& n = namesOf(s.naming);
  registerChild(n.gate, gateProj = makeLayer(make, s.hiddenSize, s.intermediateSize, s.mlpBias));
  registerChild(n.up, upProj = makeLayer(make, s.hiddenSize, s.intermediateSize, s.mlpBias));
  registerChild(n.down, downProj = makeLayer(make, s.intermediateSize, s.hiddenSize, s.mlpBias));
}

Array DecoderMLP::operator()(const Array& x, const RMSNorm& norm) const {
  Array gated;
  // The compiled function captures nothing and takes both projections as inputs, so one static
  // copy serves every DecoderMLP. Its in[0] and in[1] follow the order given to gateUp_: gate,
  // then up.
  if (form_ == RMSNorm::Form::elementwise) {
    // silu(gate) · up traced once per shape, for the process.
    static const ArrayFunction compiledGate =
        compile([](const std::vector<Array>& in) -> std::vector<Array> { return {multiply(silu(in[0]), in[1])}; });
    gated = compiledGate(gateUp_(x, &norm))[0];
  } else {
    gated = gateUp_.gated(x, &norm);
  }
  return fast::linear(gated, downProj->weights(), fast::LinearStep::add(x));
}

DecoderBlock::DecoderBlock(const DecoderBlockSpec& s, std::shared_ptr<DecoderRotary> rotary, const MakeLinear& make) {
  const DecoderNames& n = namesOf(s.naming);
  registerChild(n.selfAttn, selfAttn = std::make_shared<DecoderAttention>(s, std::move(rotary), make));
  registerChild(n.mlp, mlp = std::make_shared<DecoderMLP>(s, make));
  // The norms are registered on the block, so their parameters are named beside the attention and
  // the MLP, although those two make use of them.
  registerChild(n.inputNorm, inputLayerNorm = std::make_shared<RMSNorm>(s.hiddenSize, s.rmsNormEps, s.form));
  registerChild(n.postNorm, postAttentionLayerNorm = std::make_shared<RMSNorm>(s.hiddenSize, s.rmsNormEps, s.form));
}

Array DecoderBlock::operator()(const Array& x, const fast::AttentionMask& mask, const DecoderPositions& positions,
                               KVCache* cache) const {
  // The second norm gets the attention result with x already added: y = x + attention(norm(x)),
  // then y + mlp(norm(y)).
  return (*mlp)((*selfAttn)(x, *inputLayerNorm, mask, positions, cache), *postAttentionLayerNorm);
}

}  // namespace tensor::nn
