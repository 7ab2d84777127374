/*
 * Brings the attention entry points down to one call of the library's fused attention. The
 * multiHead forms split q, k and v into heads, attendAndMerge runs the attention and joins the
 * heads again, and causalMask builds an additive mask that can be passed to them.
 */
#include "MLXCommon/SDPA.h"

#include "Tensor/Ops.h"

namespace mlxcommon {

using tensor::Array;

Array SDPA::multiHead(const Array& q, const Array& k, const Array& v, int64_t numHeads, int64_t headDim, float scale,
                      const Array& mask) {
  // Ungrouped attention is the grouped form with as many key/value heads as query heads.
  return multiHead(q, k, v, numHeads, numHeads, headDim, scale, mask);
}

// The head width follows from the widths of q, k and v (H·D) and the head counts.
Array SDPA::multiHead(const Array& q, const Array& k, const Array& v, int64_t numQueryHeads, int64_t numKVHeads,
                      int64_t headDim, float scale, const Array& mask) {
  return attendAndMerge(tensor::fast::splitHeads(q, numQueryHeads), tensor::fast::splitHeads(k, numKVHeads),
                        tensor::fast::splitHeads(v, numKVHeads), scale, mask);
}

Array SDPA::attendAndMerge(const Array& qHeads, const Array& kHeads, const Array& vHeads, float scale,
                           const Array& mask) {
  tensor::fast::AttentionMask m;
  // A null array, the default argument, leaves the mask default-constructed.
  if (!mask.isNull()) m = mask;
  return attendAndMerge(qHeads, kHeads, vHeads, scale, m);
}

Array SDPA::attendAndMerge(const Array& qHeads, const Array& kHeads, const Array& vHeads, float scale,
                           const tensor::fast::AttentionMask& mask) {
  return tensor::fast::mergeHeads(tensor::fast::scaledDotProductAttention(qHeads, kHeads, vHeads, scale, mask));
}

Array SDPA::mergeHeads(const Array& heads) { return tensor::fast::mergeHeads(heads); }

Array causalMask(int64_t L, int64_t offset, tensor::Dtype dtype) {
  const Array rows = tensor::reshape(tensor::arange(0, double(L), 1.0, tensor::int32) + Array(int(offset)), {L, 1});
  const Array cols = tensor::reshape(tensor::arange(0, double(L + offset), 1.0, tensor::int32), {1, L + offset});
  // Rows hold absolute query positions, so cached keys stay visible: L = 2 and offset = 3 give
  // rows 3 and 4 against columns 0 to 4, and just key 4 is masked for the first query.
  const Array mask = tensor::where(tensor::greater(cols, rows), Array(-1e9f), Array(0.0f));
  return tensor::astype(tensor::reshape(mask, {1, 1, L, L + offset}), dtype);
}

}  // namespace mlxcommon
