#include "MLXCommon/KVCache.h"

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace mlxcommon {

using tensor::Array;

Array LayerKVCache::appendAndAttend(const Array& q, const Array& k, const Array& v, float scale, const Array& mask) {
  const auto [keys, values] = cache_.update(k, v);
  tensor::fast::AttentionMask m = tensor::fast::Causal{};  // queries aligned to the end of the keys
  if (!mask.isNull()) m = mask;
  const Array out = tensor::fast::scaledDotProductAttention(tensor::astype(q, keys.dtype()), keys, values, scale, m);
  return tensor::astype(out, q.dtype());
}

}  // namespace mlxcommon
