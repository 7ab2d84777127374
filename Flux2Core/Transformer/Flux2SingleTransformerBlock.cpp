/*
 * Applies single-stream transformer blocks: normalize, shift and scale, run the parallel attention
 * and MLP layer, gate the result and add it to the input. Where text arrives separately, it is
 * joined ahead of hiddenStates and only the part of the update after the text is kept; the KV
 * calls take an already joined sequence and update all of it. The stack passes its hidden states
 * from block to block, while the last class builds its rotary tables from position ids.
 */
#include "Flux2Core/Transformer/Flux2SingleTransformerBlock.h"

#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::LayerNorm;

namespace {
// An absent list and an empty one both mean no modulation; this check guards the [0] accesses
// below.
bool hasSet(const Flux2SingleTransformerBlock::ModList& list) { return list && !list->empty(); }
}  // namespace

Flux2SingleTransformerBlock::Flux2SingleTransformerBlock(int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio)
    : dim(dim), numHeads(numHeads), headDim(headDim) {
  registerChild("norm", norm = std::make_shared<LayerNorm>(dim, 1e-6f, false, false));
  registerChild("attn", attn = std::make_shared<Flux2ParallelSelfAttention>(dim, numHeads, headDim, mlpRatio));
}

Array Flux2SingleTransformerBlock::normalized(const Array& x, const ModList& modParams) const {
  Array n = (*norm)(x);
  // Only the first set is read: its shift and scale act before attention, and gated applies the
  // same set's gate afterwards.
  if (hasSet(modParams)) n = applyModulation(n, (*modParams)[0].shift, (*modParams)[0].scale);
  return n;
}

Array Flux2SingleTransformerBlock::gated(const Array& a, const ModList& modParams) {
  return hasSet(modParams) ? applyGate(a, (*modParams)[0].gate) : a;
}

Array Flux2SingleTransformerBlock::operator()(const Array& hiddenStates, const Array& encoderHiddenStates,
                                              const Array& /*temb*/, const std::optional<RotaryTables>& rotaryEmb,
                                              const ModList& modParams) const {
  if (encoderHiddenStates.isNull()) {
    // Without separate text the residual covers the full sequence, so joined tokens passed as
    // hiddenStates all come back updated.
    return hiddenStates + gated((*attn)(normalized(hiddenStates, modParams), rotaryEmb), modParams);
  }
  const int64_t textLen = encoderHiddenStates.shape(1);
  Array x = tensor::concatenate({encoderHiddenStates, hiddenStates}, 1);
  // rotaryEmb must hold a row for each joined token, text first.
  Array a = gated((*attn)(normalized(x, modParams), rotaryEmb), modParams);
  // With 4 text and 16 hidden tokens, x has 20 and the slice keeps positions 4 to 19; the update
  // for the text is dropped.
  return hiddenStates + tensor::sliceAxis(a, 1, textLen, x.shape(1));
}

Flux2SingleTransformerBlock::ExtractionOutput Flux2SingleTransformerBlock::callWithKVExtraction(
    const Array& hiddenStates, const Array& /*temb*/, const std::optional<RotaryTables>& rotaryEmb,
    const ModList& modParams, int64_t textLen, int64_t referenceTokenCount) const {
  auto r = attn->callWithKVExtraction(normalized(hiddenStates, modParams), rotaryEmb, textLen, referenceTokenCount);
  // The residual spans text, reference and output tokens alike; the gate acts on the output, not
  // on the cache entry.
  return {hiddenStates + gated(r.output, modParams), r.cache};
}

Array Flux2SingleTransformerBlock::callWithKVCached(const Array& hiddenStates, const Array& /*temb*/,
                                                    const std::optional<RotaryTables>& rotaryEmb,
                                                    const ModList& modParams, const LayerKVCacheEntry& cachedKV,
                                                    int64_t textLen) const {
  // hiddenStates holds text and output tokens only; reference tokens take part through cachedKV
  // and get no row in the result.
  Array a = attn->callWithKVCached(normalized(hiddenStates, modParams), rotaryEmb, cachedKV, textLen);
  return hiddenStates + gated(a, modParams);
}

Flux2SingleTransformerBlocks::Flux2SingleTransformerBlocks(int64_t numBlocks, int64_t dim, int64_t numHeads,
                                                           int64_t headDim, float mlpRatio) {
  for (int64_t i = 0; i < numBlocks; ++i) {
    blocks.push_back(std::make_shared<Flux2SingleTransformerBlock>(dim, numHeads, headDim, mlpRatio));
  }
  registerChildList("blocks", blocks);
}

Array Flux2SingleTransformerBlocks::operator()(const Array& hiddenStates, const Array& encoderHiddenStates,
                                               const Array& temb, const std::optional<RotaryTables>& rotaryEmb,
                                               const std::shared_ptr<Flux2Modulation>& modulation) const {
  Array h = hiddenStates;
  const int64_t textLen = encoderHiddenStates.shape(1);
  for (const auto& block : blocks) {
    Flux2SingleTransformerBlock::ModList mod;
    // mod starts out unset for each block, so without a modulation module the shift, scale and
    // gate are skipped.
    if (modulation) mod = (*modulation)(temb);
    // The original text is joined again for each block, so it never carries an update from an
    // earlier one; only h does.
    Array x = tensor::concatenate({encoderHiddenStates, h}, 1);
    Array a = block->gated((*block->attn)(block->normalized(x, mod), rotaryEmb), mod);
    h = h + tensor::sliceAxis(a, 1, textLen, x.shape(1));
  }
  return h;
}

Flux2SingleTransformerBlockWithRoPE::Flux2SingleTransformerBlockWithRoPE(int64_t dim, int64_t numHeads, int64_t headDim,
                                                                         float mlpRatio,
                                                                         std::vector<int64_t> ropeAxesDims,
                                                                         float ropeTheta)
    : dim(dim), numHeads(numHeads), headDim(headDim) {
  registerChild("norm", norm = std::make_shared<LayerNorm>(dim, 1e-6f, false, false));
  registerChild("attn", attn = std::make_shared<Flux2ParallelSelfAttentionSplit>(dim, numHeads, headDim, mlpRatio));
  // Up to 8 table sets stay cached, so repeated calls with the same ids can skip the computation.
  registerChild("rope", rope = std::make_shared<Flux2RoPE>(std::move(ropeAxesDims), ropeTheta, 8));
}

Array Flux2SingleTransformerBlockWithRoPE::operator()(const Array& hiddenStates, const Array& encoderHiddenStates,
                                                      const Array& /*temb*/, const Array& positionIds,
                                                      const Flux2SingleTransformerBlock::ModList& modParams) const {
  const int64_t textLen = encoderHiddenStates.shape(1);
  Array x = tensor::concatenate({encoderHiddenStates, hiddenStates}, 1);
  Array n = (*norm)(x);
  if (hasSet(modParams)) n = applyModulation(n, (*modParams)[0].shift, (*modParams)[0].scale);
  // positionIds needs one row per token of x, text rows first. The lookup changes the cache even
  // though this method is const, under the mutex inside Flux2RoPE.
  RotaryTables tables = (*rope)(positionIds);
  Array a = (*attn)(n, tables);
  if (hasSet(modParams)) a = applyGate(a, (*modParams)[0].gate);
  return hiddenStates + tensor::sliceAxis(a, 1, textLen, x.shape(1));
}

}  // namespace flux2
