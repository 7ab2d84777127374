/*
 * Runs attention and a gated MLP side by side on the same input, then maps both results back to
 * dim. In the fused layer, prepare cuts one projection into its parts, attend mixes the tokens,
 * and finish joins the two branches; the entry points differ in the keys, values and mask they
 * hand to attend. The extraction call returns reference keys and values that the cached call
 * splices back in, so both must use the same textLen. The split layer does the plain pass with one
 * projection per part.
 */
#include "Flux2Core/Transformer/Flux2ParallelSelfAttention.h"

#include "Flux2Core/Transformer/AttentionOps.h"
#include "Flux2Core/Transformer/FeedForward.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Linear;

namespace {
// The product is taken in float and truncated toward zero: ratio 2.5 with dim 5 gives 12, not 13.
int64_t mlpWidth(float mlpRatio, int64_t dim) { return static_cast<int64_t>(mlpRatio * static_cast<float>(dim)); }
}  // namespace

Flux2ParallelSelfAttention::Flux2ParallelSelfAttention(int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio)
    : dim(dim),
      numHeads(numHeads),
      headDim(headDim),
      innerDim(numHeads * headDim),
      mlpHiddenDim(mlpWidth(mlpRatio, dim)) {
  // With dim 8, two heads of 4 and ratio 3, innerDim is 8 and mlpHiddenDim is 24, so this yields
  // 72 columns and toOut takes 32.
  registerChild("toQkvMlp", toQkvMlp = std::make_shared<Linear>(dim, 3 * innerDim + 2 * mlpHiddenDim, false));
  registerChild("normQ", normQ = std::make_shared<tensor::nn::RMSNorm>(headDim, 1e-6f));
  registerChild("normK", normK = std::make_shared<tensor::nn::RMSNorm>(headDim, 1e-6f));
  registerChild("toOut", toOut = std::make_shared<Linear>(innerDim + mlpHiddenDim, dim, false));
}

Flux2ParallelSelfAttention::Parts Flux2ParallelSelfAttention::prepare(
    const Array& hiddenStates, const std::optional<RotaryTables>& rotaryEmb) const {
  Array p = (*toQkvMlp)(hiddenStates);
  const int64_t I = innerDim, M = mlpHiddenDim;
  // These bounds fix the column layout the weights must follow; with I = 8 and M = 24 the cuts
  // fall at 0, 8, 16, 24, 48 and 72.
  Parts parts{tensor::sliceAxis(p, -1, 0, I), tensor::sliceAxis(p, -1, I, 2 * I),
              tensor::sliceAxis(p, -1, 2 * I, 3 * I), tensor::sliceAxis(p, -1, 3 * I, 3 * I + M),
              tensor::sliceAxis(p, -1, 3 * I + M, 3 * I + 2 * M)};
  // The norms have size headDim, so heads are split first. Queries and keys are normalized before
  // the rotation; values get neither step.
  parts.q = (*normQ)(tensor::fast::splitHeads(parts.q, numHeads));
  parts.k = (*normK)(tensor::fast::splitHeads(parts.k, numHeads));
  parts.v = tensor::fast::splitHeads(parts.v, numHeads);
  if (rotaryEmb) std::tie(parts.q, parts.k) = Flux2RoPE::apply(parts.q, parts.k, rotaryEmb->cos, rotaryEmb->sin);
  return parts;
}

Array Flux2ParallelSelfAttention::finish(const Array& attended, const Parts& parts) const {
  Array a = tensor::fast::mergeHeads(attended);
  Array m = siluGate(parts.gate, parts.up);
  // Attention columns come first, then MLP columns; toOut's weights depend on this order.
  return (*toOut)(tensor::concatenate({a, m}, -1));
}

Array Flux2ParallelSelfAttention::operator()(const Array& hiddenStates,
                                             const std::optional<RotaryTables>& rotaryEmb) const {
  Parts parts = prepare(hiddenStates, rotaryEmb);
  return finish(AttentionOps::attend(parts.q, parts.k, parts.v), parts);
}

Flux2ParallelSelfAttention::ExtractionOutput Flux2ParallelSelfAttention::callWithKVExtraction(
    const Array& hiddenStates, const std::optional<RotaryTables>& rotaryEmb, int64_t textLen,
    int64_t referenceTokenCount) const {
  Parts parts = prepare(hiddenStates, rotaryEmb);
  const int64_t refEnd = textLen + referenceTokenCount;
  // Sliced after normalization and any rotation, so the cached keys already carry their reference
  // positions and must not be rotated again.
  LayerKVCacheEntry entry(tensor::sliceAxis(parts.k, 2, textLen, refEnd),
                          tensor::sliceAxis(parts.v, 2, textLen, refEnd));
  const int64_t total = hiddenStates.shape(1);
  // With no reference tokens the cache entry has zero length along the sequence axis, and attend
  // gets a default Array instead of a mask.
  Array mask = referenceTokenCount > 0
                   ? buildSingleStreamKVExtractionMask(textLen, referenceTokenCount, total - refEnd, total)
                   : Array();
  return {finish(AttentionOps::attend(parts.q, parts.k, parts.v, mask), parts), entry};
}

Array Flux2ParallelSelfAttention::callWithKVCached(const Array& hiddenStates,
                                                   const std::optional<RotaryTables>& rotaryEmb,
                                                   const LayerKVCacheEntry& cachedKV, int64_t textLen) const {
  Parts parts = prepare(hiddenStates, rotaryEmb);
  const int64_t total = hiddenStates.shape(1);
  // The fresh keys cover only text and output, so rotaryEmb needs rows for those tokens alone.
  // With 4 text, 6 cached and 10 output tokens, 14 queries attend over 20 keys.
  Array k = AttentionOps::joinSequence(
      {tensor::sliceAxis(parts.k, 2, 0, textLen), cachedKV.keys, tensor::sliceAxis(parts.k, 2, textLen, total)});
  Array v = AttentionOps::joinSequence(
      {tensor::sliceAxis(parts.v, 2, 0, textLen), cachedKV.values, tensor::sliceAxis(parts.v, 2, textLen, total)});
  return finish(AttentionOps::attend(parts.q, k, v), parts);
}

Array Flux2ParallelSelfAttention::buildSingleStreamKVExtractionMask(int64_t textLen, int64_t refLen,
                                                                    int64_t /*outputLen*/, int64_t totalSeq) {
  return AttentionOps::referenceMask(textLen, refLen, totalSeq);
}

Flux2ParallelSelfAttentionSplit::Flux2ParallelSelfAttentionSplit(int64_t dim, int64_t numHeads, int64_t headDim,
                                                                 float mlpRatio)
    : dim(dim),
      numHeads(numHeads),
      headDim(headDim),
      innerDim(numHeads * headDim),
      mlpHiddenDim(mlpWidth(mlpRatio, dim)) {
  registerChild("toQ", toQ = std::make_shared<Linear>(dim, innerDim, false));
  registerChild("toK", toK = std::make_shared<Linear>(dim, innerDim, false));
  registerChild("toV", toV = std::make_shared<Linear>(dim, innerDim, false));
  registerChild("mlpGate", mlpGate = std::make_shared<Linear>(dim, mlpHiddenDim, false));
  registerChild("mlpUp", mlpUp = std::make_shared<Linear>(dim, mlpHiddenDim, false));
  registerChild("normQ", normQ = std::make_shared<tensor::nn::RMSNorm>(headDim, 1e-6f));
  registerChild("normK", normK = std::make_shared<tensor::nn::RMSNorm>(headDim, 1e-6f));
  registerChild("toAttnOut", toAttnOut = std::make_shared<Linear>(innerDim, dim, false));
  registerChild("mlpDown", mlpDown = std::make_shared<Linear>(mlpHiddenDim, dim, false));
}

Array Flux2ParallelSelfAttentionSplit::operator()(const Array& hiddenStates,
                                                  const std::optional<RotaryTables>& rotaryEmb) const {
  Array q = (*normQ)(tensor::fast::splitHeads((*toQ)(hiddenStates), numHeads));
  Array k = (*normK)(tensor::fast::splitHeads((*toK)(hiddenStates), numHeads));
  Array v = tensor::fast::splitHeads((*toV)(hiddenStates), numHeads);
  if (rotaryEmb) std::tie(q, k) = Flux2RoPE::apply(q, k, rotaryEmb->cos, rotaryEmb->sin);
  Array a = tensor::fast::mergeHeads(AttentionOps::attend(q, k, v));
  // Without biases, one projection of joined attention and MLP columns equals the sum of a
  // projection of each, so this addition can match the fused layer's toOut.
  return (*toAttnOut)(a) + (*mlpDown)(tensor::silu((*mlpGate)(hiddenStates)) * (*mlpUp)(hiddenStates));
}

}  // namespace flux2
