/*
 * Runs attention over text and image tokens joined in one sequence, with separate projections for
 * each stream. The three entry points share one path: prepare makes per-head queries, keys and
 * values, the entry point joins them text first, and finish cuts the result apart and projects
 * each stream back to its own width. The extraction call also returns the keys and values of the
 * leading reference tokens; the cached call takes such an entry in place of those tokens. Text
 * must come first throughout, since the rotary rows, the mask and the final cut all count from it.
 */
#include "Flux2Core/Transformer/Flux2Attention.h"

#include "Flux2Core/Transformer/AttentionOps.h"
#include "Flux2Core/Transformer/ShapeText.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Linear;

namespace {
bool verboseOn() { return Flux2Debug::isLoggable(Flux2Debug::Level::verbose); }
}  // namespace

// Both streams project to the same inner width so they can meet in one attention: 8 heads of 64
// give 512. toOut and toAddOut then return to dim and to the text width.
Flux2Attention::Flux2Attention(int64_t dim, int64_t numHeads, int64_t headDim, std::optional<int64_t> contextDim)
    : dim(dim), numHeads(numHeads), headDim(headDim) {
  const int64_t inner = numHeads * headDim;
  const int64_t ctx = contextDim.value_or(dim);
  registerChild("toQ", toQ = std::make_shared<Linear>(dim, inner, false));
  registerChild("toK", toK = std::make_shared<Linear>(dim, inner, false));
  registerChild("toV", toV = std::make_shared<Linear>(dim, inner, false));
  registerChild("addQProj", addQProj = std::make_shared<Linear>(ctx, inner, false));
  registerChild("addKProj", addKProj = std::make_shared<Linear>(ctx, inner, false));
  registerChild("addVProj", addVProj = std::make_shared<Linear>(ctx, inner, false));
  // The norms are headDim wide, so they apply to single heads, after the split.
  registerChild("normQ", normQ = std::make_shared<tensor::nn::RMSNorm>(headDim, 1e-6f));
  registerChild("normK", normK = std::make_shared<tensor::nn::RMSNorm>(headDim, 1e-6f));
  registerChild("normAddedQ", normAddedQ = std::make_shared<tensor::nn::RMSNorm>(headDim, 1e-6f));
  registerChild("normAddedK", normAddedK = std::make_shared<tensor::nn::RMSNorm>(headDim, 1e-6f));
  registerChild("toOut", toOut = std::make_shared<Linear>(inner, dim, false));
  registerChild("toAddOut", toAddOut = std::make_shared<Linear>(inner, ctx, false));
}

// Turns both streams into heads but leaves them apart, so that the callers can cache or insert
// keys and values before joining.
Flux2Attention::Heads Flux2Attention::prepare(const Array& hiddenStates, const Array& encoderHiddenStates,
                                              const std::optional<RotaryTables>& rotaryEmb, bool log) const {
  // The level is checked once here, so the shape texts are not built unless they will be logged.
  log = log && verboseOn();
  const int64_t textLen = encoderHiddenStates.shape(1);
  const int64_t imageLen = hiddenStates.shape(1);
  if (log) {
    Flux2Debug::verbose("Flux2Attention input - img: " + shapeText(hiddenStates) +
                        ", txt: " + shapeText(encoderHiddenStates));
  }
  // The braces fill Heads in its declared order q, k, v, aq, ak, av; reordering either side would
  // silently swap arrays of the same type.
  Heads h{(*toQ)(hiddenStates),
          (*toK)(hiddenStates),
          (*toV)(hiddenStates),
          (*addQProj)(encoderHiddenStates),
          (*addKProj)(encoderHiddenStates),
          (*addVProj)(encoderHiddenStates)};
  if (log) {
    Flux2Debug::verbose("Image Q/K/V projected: q=" + shapeText(h.q) + ", k=" + shapeText(h.k) +
                        ", v=" + shapeText(h.v));
    Flux2Debug::verbose("Text Q/K/V projected: addedQ=" + shapeText(h.aq) + ", addedK=" + shapeText(h.ak) +
                        ", addedV=" + shapeText(h.av));
  }
  // From here on the sequence is axis 2 instead of axis 1, which the slices and joins below rely
  // on.
  for (Array* a : {&h.q, &h.k, &h.v, &h.aq, &h.ak, &h.av}) *a = tensor::fast::splitHeads(*a, numHeads);
  if (log) {
    Flux2Debug::verbose("Image after reshape: q=" + shapeText(h.q) + ", k=" + shapeText(h.k) + ", v=" + shapeText(h.v));
    Flux2Debug::verbose("Text after reshape: addedQ=" + shapeText(h.aq) + ", addedK=" + shapeText(h.ak) +
                        ", addedV=" + shapeText(h.av));
  }
  // Queries and keys are normalised before rotation; values are neither normalised nor rotated.
  h.q = (*normQ)(h.q);
  h.k = (*normK)(h.k);
  h.aq = (*normAddedQ)(h.aq);
  h.ak = (*normAddedK)(h.ak);
  if (log) Flux2Debug::verbose("After QK norm: q=" + shapeText(h.q) + ", addedQ=" + shapeText(h.aq));
  if (rotaryEmb) {
    // Table rows follow the joint order. With 3 text and 4 image tokens, text takes rows [0, 3)
    // and image rows [3, 7).
    Array txtCos = AttentionOps::tableRows(rotaryEmb->cos, 0, textLen);
    Array txtSin = AttentionOps::tableRows(rotaryEmb->sin, 0, textLen);
    Array imgCos = AttentionOps::tableRows(rotaryEmb->cos, textLen, textLen + imageLen);
    Array imgSin = AttentionOps::tableRows(rotaryEmb->sin, textLen, textLen + imageLen);
    if (log) Flux2Debug::verbose("RoPE split - txtCos: " + shapeText(txtCos) + ", imgCos: " + shapeText(imgCos));
    std::tie(h.q, h.k) = Flux2RoPE::apply(h.q, h.k, imgCos, imgSin);
    std::tie(h.aq, h.ak) = Flux2RoPE::apply(h.aq, h.ak, txtCos, txtSin);
    if (log) Flux2Debug::verbose("After RoPE: q=" + shapeText(h.q) + ", addedQ=" + shapeText(h.aq));
  }
  return h;
}

// Undoes the joining and the head split. The first textLen positions are text and the rest image,
// so attended must come from queries joined text first.
Flux2Attention::Output Flux2Attention::finish(const Array& attended, int64_t textLen, bool log) const {
  log = log && verboseOn();
  const int64_t total = attended.shape(2);
  Array txt = tensor::sliceAxis(attended, 2, 0, textLen);
  Array img = tensor::sliceAxis(attended, 2, textLen, total);
  if (log) Flux2Debug::verbose("Split attention: txt=" + shapeText(txt) + ", img=" + shapeText(img));
  img = tensor::fast::mergeHeads(img);
  txt = tensor::fast::mergeHeads(txt);
  if (log) Flux2Debug::verbose("After reshape from attn: img=" + shapeText(img) + ", txt=" + shapeText(txt));
  Output out{(*toOut)(img), (*toAddOut)(txt)};
  if (log) Flux2Debug::verbose("Final outputs: img=" + shapeText(out.img) + ", txt=" + shapeText(out.txt));
  return out;
}

Flux2Attention::Output Flux2Attention::operator()(const Array& hiddenStates, const Array& encoderHiddenStates,
                                                  const std::optional<RotaryTables>& rotaryEmb) const {
  Heads h = prepare(hiddenStates, encoderHiddenStates, rotaryEmb, true);
  // All three are joined in the same order, since position i must mean the same token in queries,
  // keys and values.
  Array q = tensor::concatenate({h.aq, h.q}, 2);
  Array k = tensor::concatenate({h.ak, h.k}, 2);
  Array v = tensor::concatenate({h.av, h.v}, 2);
  const bool log = verboseOn();
  if (log) {
    Flux2Debug::verbose("Concatenated for attention: Q=" + shapeText(q) + ", K=" + shapeText(k) +
                        ", V=" + shapeText(v));
    Flux2Debug::verbose("Calling scaledDotProductAttention...");
  }
  Array o = AttentionOps::attend(q, k, v);
  if (log) Flux2Debug::verbose("Attention output: " + shapeText(o));
  return finish(o, encoderHiddenStates.shape(1), true);
}

// A full pass over text, reference and output tokens that also keeps the reference part for later
// cached calls. hiddenStates must hold the reference tokens first, then the output tokens.
Flux2Attention::ExtractionOutput Flux2Attention::callWithKVExtraction(const Array& hiddenStates,
                                                                      const Array& encoderHiddenStates,
                                                                      const RotaryTables& rotaryEmb,
                                                                      int64_t referenceTokenCount) const {
  Heads h = prepare(hiddenStates, encoderHiddenStates, rotaryEmb, false);
  // Cut from the image heads before the text is joined on, so reference tokens start at 0 rather
  // than at textLen. The keys are already normalised and rotated, and so can be reused without
  // their rotary rows.
  LayerKVCacheEntry entry(tensor::sliceAxis(h.k, 2, 0, referenceTokenCount),
                          tensor::sliceAxis(h.v, 2, 0, referenceTokenCount));
  const int64_t textLen = encoderHiddenStates.shape(1);
  const int64_t total = textLen + hiddenStates.shape(1);
  Array q = tensor::concatenate({h.aq, h.q}, 2);
  Array k = tensor::concatenate({h.ak, h.k}, 2);
  Array v = tensor::concatenate({h.av, h.v}, 2);
  // Keeps reference queries from reading output tokens. With 2 text, 3 reference and 4 output
  // tokens, rows 2 to 4 are barred from columns 5 to 8. With no reference tokens the null array
  // makes attend run unmasked.
  Array mask = referenceTokenCount > 0
                   ? buildKVExtractionMask(textLen, referenceTokenCount, total - textLen - referenceTokenCount, total)
                   : Array();
  Output out = finish(AttentionOps::attend(q, k, v, mask), textLen, false);
  return {out.img, out.txt, entry};
}

// The rotary table must here cover text and output tokens only: prepare takes the image rows
// straight after the text rows, so rows for the reference tokens would shift the output positions.
Flux2Attention::Output Flux2Attention::callWithKVCached(const Array& hiddenStates, const Array& encoderHiddenStates,
                                                        const RotaryTables& rotaryEmb,
                                                        const LayerKVCacheEntry& cachedKV) const {
  Heads h = prepare(hiddenStates, encoderHiddenStates, rotaryEmb, false);
  Array q = tensor::concatenate({h.aq, h.q}, 2);
  // The order text, reference, output matches the extraction pass, and keys and values must agree
  // on it. An entry taken with zero reference tokens has empty slices, which joinSequence leaves
  // out.
  Array k = AttentionOps::joinSequence({h.ak, cachedKV.keys, h.k});
  Array v = AttentionOps::joinSequence({h.av, cachedKV.values, h.v});
  // Queries are fewer than keys: 2 text, 3 cached and 4 output tokens give 6 queries against 9
  // keys. The result has the length of the queries, so cutting at the text length still holds. No
  // mask is needed because no reference queries are present.
  return finish(AttentionOps::attend(q, k, v), encoderHiddenStates.shape(1), false);
}

Array Flux2Attention::buildKVExtractionMask(int64_t textLen, int64_t refLen, int64_t /*outputLen*/, int64_t totalSeq) {
  // The output span needs no length of its own: it runs from textLen + refLen to totalSeq.
  return AttentionOps::referenceMask(textLen, refLen, totalSeq);
}

}  // namespace flux2
