#include "MLXCommon/SDPA.h"

#include "Tensor/Ops.h"

namespace mlxcommon {

using tensor::Array;

Array SDPA::multiHead(const Array& q, const Array& k, const Array& v, int64_t numHeads, int64_t headDim, float scale,
                      const Array& mask) {
  return multiHead(q, k, v, numHeads, numHeads, headDim, scale, mask);
}

Array SDPA::multiHead(const Array& q, const Array& k, const Array& v, int64_t numQueryHeads, int64_t numKVHeads,
                      int64_t headDim, float scale, const Array& mask) {
  const int64_t L = q.shape(1), S = k.shape(1);
  const Array qh = tensor::transpose(tensor::reshape(q, {-1, L, numQueryHeads, headDim}), {0, 2, 1, 3});
  const Array kh = tensor::transpose(tensor::reshape(k, {-1, S, numKVHeads, headDim}), {0, 2, 1, 3});
  const Array vh = tensor::transpose(tensor::reshape(v, {-1, S, numKVHeads, headDim}), {0, 2, 1, 3});
  return attendAndMerge(qh, kh, vh, scale, mask);
}

Array SDPA::attendAndMerge(const Array& qHeads, const Array& kHeads, const Array& vHeads, float scale,
                           const Array& mask) {
  tensor::fast::AttentionMask m;
  if (!mask.isNull()) m = mask;
  return attendAndMerge(qHeads, kHeads, vHeads, scale, m);
}

Array SDPA::attendAndMerge(const Array& qHeads, const Array& kHeads, const Array& vHeads, float scale,
                           const tensor::fast::AttentionMask& mask) {
  return mergeHeads(tensor::fast::scaledDotProductAttention(qHeads, kHeads, vHeads, scale, mask));
}

Array SDPA::mergeHeads(const Array& heads) {
  const int64_t H = heads.shape(1), L = heads.shape(2), D = heads.shape(3);
  return tensor::reshape(tensor::transpose(heads, {0, 2, 1, 3}), {-1, L, H * D});
}

Array causalMask(int64_t L, int64_t offset, tensor::Dtype dtype) {
  const Array rows = tensor::reshape(tensor::arange(0, double(L), 1.0, tensor::int32) + Array(int(offset)), {L, 1});
  const Array cols = tensor::reshape(tensor::arange(0, double(L + offset), 1.0, tensor::int32), {1, L + offset});
  const Array mask = tensor::where(tensor::greater(cols, rows), Array(-1e9f), Array(0.0f));
  return tensor::astype(tensor::reshape(mask, {1, 1, L, L + offset}), dtype);
}

}  // namespace mlxcommon
