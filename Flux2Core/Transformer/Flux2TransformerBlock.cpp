/*
 * Runs image and text through a shared two-step residual pattern, attention and then feed-forward,
 * with each half modulated before and gated after. The three public entry points of the block
 * differ only in the attention call they hand to the common routine, so a change to the residual
 * steps reaches plain, extracting and cached passes alike. The streams meet in the attention call
 * and are otherwise processed by separate layers. The stack feeds the output of one block into the
 * next and derives the modulation from the same embedding for all of them.
 */
#include "Flux2Core/Transformer/Flux2TransformerBlock.h"

#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::LayerNorm;

namespace {

// An absent list and an empty one both count as 0, so the helpers below treat them alike.
size_t count(const Flux2TransformerBlock::ModList& list) { return list ? list->size() : 0; }

// A missing entry leaves x unchanged instead of failing. A list with one set thus conditions the
// attention half, while entry 1 of the feed-forward half falls through.
Array modulate(const Array& x, const Flux2TransformerBlock::ModList& list, size_t entry) {
  if (count(list) <= entry) return x;
  return applyModulation(x, (*list)[entry].shift, (*list)[entry].scale);
}

// Without a gate the branch result is added to the residual at full strength.
Array gated(const Array& x, const Flux2TransformerBlock::ModList& list, size_t entry) {
  if (count(list) <= entry) return x;
  return applyGate(x, (*list)[entry].gate);
}

}  // namespace

Flux2TransformerBlock::Flux2TransformerBlock(int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio)
    : dim(dim), numHeads(numHeads), headDim(headDim) {
  registerChild("norm1", norm1 = std::make_shared<LayerNorm>(dim, 1e-6f, false, false));
  registerChild("norm2", norm2 = std::make_shared<LayerNorm>(dim, 1e-6f, false, false));
  registerChild("norm1Context", norm1Context = std::make_shared<LayerNorm>(dim, 1e-6f, false, false));
  registerChild("norm2Context", norm2Context = std::make_shared<LayerNorm>(dim, 1e-6f, false, false));
  registerChild("attn", attn = std::make_shared<Flux2Attention>(dim, numHeads, headDim));
  // The cast truncates toward zero: dim 6 with ratio 2.4 gives 14.4 and so a width of 14.
  const auto hidden = static_cast<int64_t>(mlpRatio * static_cast<float>(dim));
  registerChild("ff", ff = std::make_shared<Flux2FeedForward>(dim, hidden, false));
  registerChild("ffContext", ffContext = std::make_shared<Flux2FeedForward>(dim, hidden, false));
}

// The attention variant is passed in as attend, which gets the normalized, modulated image and
// text and must return both results. It is called exactly once per run, and callWithKVExtraction
// depends on that.
template <typename Attend>
Flux2TransformerBlock::Output Flux2TransformerBlock::run(const Array& image, const Array& text, const ModList& imgMod,
                                                         const ModList& txtMod, Attend&& attend) const {
  Array nImg = modulate((*norm1)(image), imgMod, 0);
  Array nTxt = modulate((*norm1Context)(text), txtMod, 0);
  Flux2Attention::Output a = attend(nImg, nTxt);
  // The residual adds to the raw input, not to its normalized copy, so a gate of zero leaves the
  // stream as it was.
  Array img = image + gated(a.img, imgMod, 0);
  Array txt = text + gated(a.txt, txtMod, 0);
  // The second half normalizes the stream already updated by attention; using image here would
  // hide the attention result from the feed-forward.
  Array mImg = modulate((*norm2)(img), imgMod, 1);
  Array mTxt = modulate((*norm2Context)(txt), txtMod, 1);
  img = img + gated((*ff)(mImg), imgMod, 1);
  txt = txt + gated((*ffContext)(mTxt), txtMod, 1);
  return {txt, img};
}

Flux2TransformerBlock::Output Flux2TransformerBlock::operator()(const Array& hiddenStates,
                                                                const Array& encoderHiddenStates, const Array& /*temb*/,
                                                                const std::optional<RotaryTables>& rotaryEmb,
                                                                const ModList& imgModParams,
                                                                const ModList& txtModParams) const {
  return run(hiddenStates, encoderHiddenStates, imgModParams, txtModParams,
             [&](const Array& i, const Array& t) { return (*attn)(i, t, rotaryEmb); });
}

Flux2TransformerBlock::ExtractionOutput Flux2TransformerBlock::callWithKVExtraction(
    const Array& hiddenStates, const Array& encoderHiddenStates, const Array& /*temb*/, const RotaryTables& rotaryEmb,
    const ModList& imgModParams, const ModList& txtModParams, int64_t referenceTokenCount) const {
  // Carries the cache out of the lambda, since run passes along nothing but the two streams. It is
  // filled during the run call, so the dereference in the return statement finds a value.
  std::optional<LayerKVCacheEntry> entry;
  Output out = run(hiddenStates, encoderHiddenStates, imgModParams, txtModParams, [&](const Array& i, const Array& t) {
    auto r = attn->callWithKVExtraction(i, t, rotaryEmb, referenceTokenCount);
    entry.emplace(r.cache);
    // Rebuilt without the cache to fit what run expects. The attention's output lists image first,
    // the opposite of this block's Output.
    return Flux2Attention::Output{r.img, r.txt};
  });
  return {out.txt, out.img, *entry};
}

Flux2TransformerBlock::Output Flux2TransformerBlock::callWithKVCached(
    const Array& hiddenStates, const Array& encoderHiddenStates, const Array& /*temb*/, const RotaryTables& rotaryEmb,
    const ModList& imgModParams, const ModList& txtModParams, const LayerKVCacheEntry& cachedKV) const {
  return run(hiddenStates, encoderHiddenStates, imgModParams, txtModParams,
             [&](const Array& i, const Array& t) { return attn->callWithKVCached(i, t, rotaryEmb, cachedKV); });
}

Flux2TransformerBlocks::Flux2TransformerBlocks(int64_t numBlocks, int64_t dim, int64_t numHeads, int64_t headDim,
                                               float mlpRatio) {
  for (int64_t i = 0; i < numBlocks; ++i) {
    blocks.push_back(std::make_shared<Flux2TransformerBlock>(dim, numHeads, headDim, mlpRatio));
  }
  registerChildList("blocks", blocks);
}

Flux2TransformerBlock::Output Flux2TransformerBlocks::operator()(
    const Array& hiddenStates, const Array& encoderHiddenStates, const Array& temb,
    const std::optional<RotaryTables>& rotaryEmb, const std::shared_ptr<Flux2Modulation>& imgModulation,
    const std::shared_ptr<Flux2Modulation>& txtModulation) const {
  // Text goes first in Output although the parameters list the image first.
  Flux2TransformerBlock::Output streams{encoderHiddenStates, hiddenStates};
  for (const auto& block : blocks) {
    Flux2TransformerBlock::ModList imgMod, txtMod;
    // A null modulation module leaves the list empty, and the block then runs that stream
    // unmodulated and ungated. temb does not change in the loop, so the blocks are conditioned
    // alike.
    if (imgModulation) imgMod = (*imgModulation)(temb);
    if (txtModulation) txtMod = (*txtModulation)(temb);
    streams = (*block)(streams.img, streams.txt, temb, rotaryEmb, imgMod, txtMod);
  }
  return streams;
}

}  // namespace flux2
