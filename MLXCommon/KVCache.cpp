#include "MLXCommon/KVCache.h"

#include "Tensor/Ops.h"

namespace mlxcommon {

using tensor::Array;

void LayerKVCache::settle() const {
  if (pending_.isNull()) return;
  pending_.eval();
  pending_ = Array();
}

Array LayerKVCache::keys() const {
  settle();
  return cache_.keys();
}

Array LayerKVCache::values() const {
  settle();
  return cache_.values();
}

Array LayerKVCache::appendAndAttend(const Array& q, const Array& k, const Array& v, float scale, const Array& mask) {
  settle();
  const auto [keys, values] = cache_.update(k, v);
  tensor::fast::AttentionMask m = tensor::fast::Causal{};  // queries aligned to the end of the keys
  if (!mask.isNull()) m = mask;
  const Array out = tensor::fast::scaledDotProductAttention(tensor::astype(q, keys.dtype()), keys, values, scale, m);
  return tensor::astype(out, q.dtype());
}

Array LayerKVCache::attend(const Array& q, const Array& k, const Array& v, int64_t headDim, float scale,
                           const tensor::fast::HeadTransform& transform, const Array& mask) {
  using tensor::fast::mergeHeads, tensor::fast::splitHeads, tensor::fast::transformHeads;
  const int64_t L = q.shape(1), Hq = q.shape(2) / headDim, Hkv = k.shape(2) / headDim;
  if (!mask.isNull() || (length() == 0 && L > 1)) {
    const Array qh = transformHeads(q, Hq, transform.qNorm, transform);
    const Array kh = transformHeads(k, Hkv, transform.kNorm, transform);
    return mergeHeads(appendAndAttend(qh, kh, splitHeads(v, Hkv), scale, mask));
  }
  // The cache keeps keys and values in the dtype the separate ops would give the first update:
  // the promoted one of the transformed keys (a norm promotes) and the values.
  tensor::Dtype dtype = k.dtype();
  if (!transform.kNorm.isNull()) dtype = tensor::promoteTypes(dtype, transform.kNorm.dtype());
  if (!tensor::isFloating(dtype)) dtype = tensor::float32;
  dtype = tensor::promoteTypes(dtype, v.dtype());
  // A growth copies the history, so the step before must have written its rows first.
  if (length() + L > capacity()) settle();
  const int64_t length = cache_.length();
  const auto [keys, values] = cache_.reserveRows(q.shape(0), Hkv, L, headDim, dtype);
  const Array out = tensor::fast::cachedAttention(q, k, v, keys, values, length, scale, transform, pending_);
  pending_ = out;
  return out;
}

}  // namespace mlxcommon
