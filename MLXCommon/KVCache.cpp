#include "MLXCommon/KVCache.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace mlxcommon {

using tensor::Array;
using tensor::Dtype;

namespace {

template <typename T>
Array newBuffer(int64_t B, int64_t H, int64_t capacity, int64_t D) {
  std::vector<T> zeros(size_t(B * H * capacity * D));
  return Array::fromVector<T>(zeros, {B, H, capacity, D});
}

Array allocate(Dtype dtype, int64_t B, int64_t H, int64_t capacity, int64_t D) {
  switch (dtype) {
    case Dtype::BFloat16:
      return newBuffer<tensor::bfloat16_t>(B, H, capacity, D);
    case Dtype::Float16:
      return newBuffer<tensor::float16_t>(B, H, capacity, D);
    default:
      return newBuffer<float>(B, H, capacity, D);
  }
}

// Copies rows [B, H, L, D] of `src` into `dst` [B, H, cap, D] at position `at`.
void writeRows(const Array& dst, const Array& src, int64_t at) {
  const int64_t B = src.shape(0), H = src.shape(1), L = src.shape(2), D = src.shape(3), cap = dst.shape(2);
  const size_t width = tensor::sizeOf(dst.dtype());
  const char* from = static_cast<const char*>(src.rawData());
  char* to = const_cast<char*>(static_cast<const char*>(dst.rawData()));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h)
      std::memcpy(to + size_t(((b * H + h) * cap + at) * D) * width, from + size_t(((b * H + h) * L) * D) * width,
                  size_t(L * D) * width);
}

}  // namespace

Array LayerKVCache::keys() const {
  if (!pending_.isNull()) pending_.eval();
  return tensor::sliceAxis(buffer_.k, 2, 0, length_);
}
Array LayerKVCache::values() const {
  if (!pending_.isNull()) pending_.eval();
  return tensor::sliceAxis(buffer_.v, 2, 0, length_);
}

void LayerKVCache::reserveRows(int64_t B, int64_t H, int64_t rows, int64_t D, Dtype dtype) {
  if (buffer_.k.isNull() || length_ + rows > capacity() || buffer_.k.shape(0) != B) {
    // The pending step writes into the buffer being replaced.
    if (!pending_.isNull()) pending_.eval();
    const int64_t cap = std::max({reserved_, length_ + rows, 2 * capacity()});
    Buffer grown{allocate(dtype, B, H, cap, D), allocate(dtype, B, H, cap, D)};
    if (length_ > 0) {
      const Array oldK = tensor::contiguous(keys()), oldV = tensor::contiguous(values());
      tensor::eval(oldK, oldV);
      writeRows(grown.k, oldK, 0);
      writeRows(grown.v, oldV, 0);
    }
    buffer_ = grown;
  }
}

void LayerKVCache::append(const Array& kNew, const Array& vNew) {
  const int64_t B = kNew.shape(0), H = kNew.shape(1), L = kNew.shape(2), D = kNew.shape(3);
  const Dtype dtype = buffer_.k.isNull() ? kNew.dtype() : buffer_.k.dtype();
  const Array k = tensor::contiguous(tensor::astype(kNew, dtype)), v = tensor::contiguous(tensor::astype(vNew, dtype));
  tensor::eval(k, v);
  reserveRows(B, H, L, D, dtype);
  writeRows(buffer_.k, k, length_);
  writeRows(buffer_.v, v, length_);
  length_ += L;
}

Array LayerKVCache::appendAndAttend(const Array& q, const Array& k, const Array& v, float scale, const Array& mask) {
  const int64_t start = length_;
  if (!mask.isNull() || (start == 0 && q.shape(2) > 1)) {
    // A fresh prefill (or an explicit mask) runs the blockwise kernel over contiguous keys.
    append(k, v);
    tensor::fast::AttentionMask m;
    if (!mask.isNull())
      m = mask;
    else
      m = tensor::fast::Causal{};
    const Array kk = start == 0 ? k : tensor::contiguous(keys());
    const Array vv = start == 0 ? v : tensor::contiguous(values());
    return tensor::fast::scaledDotProductAttention(q, tensor::astype(kk, q.dtype()), tensor::astype(vv, q.dtype()),
                                                   scale, m);
  }
  // Rows after cached ones: the in-place step, on rows laid out as a projection gives them.
  using tensor::fast::mergeHeads;
  const Array out = attend(mergeHeads(q), mergeHeads(k), mergeHeads(v), q.shape(3), scale, {});
  return tensor::fast::splitHeads(out, q.shape(1));
}

Array LayerKVCache::attend(const Array& q, const Array& k, const Array& v, int64_t headDim, float scale,
                           const tensor::fast::HeadTransform& transform, const Array& mask) {
  const int64_t B = q.shape(0), L = q.shape(1), D = headDim, Hq = q.shape(2) / D, Hkv = k.shape(2) / D;
  if (!mask.isNull() || (length_ == 0 && L > 1)) {
    const Array qh = tensor::fast::transformHeads(q, Hq, transform.qNorm, transform);
    const Array kh = tensor::fast::transformHeads(k, Hkv, transform.kNorm, transform);
    return tensor::fast::mergeHeads(appendAndAttend(qh, kh, tensor::fast::splitHeads(v, Hkv), scale, mask));
  }
  // The cache keeps the dtype of the first keys written: the transformed keys' (a norm promotes).
  Dtype dtype = buffer_.k.isNull() ? k.dtype() : buffer_.k.dtype();
  if (buffer_.k.isNull() && !transform.kNorm.isNull()) {
    dtype = tensor::promoteTypes(dtype, transform.kNorm.dtype());
    if (!tensor::isFloating(dtype)) dtype = tensor::float32;
  }
  reserveRows(B, Hkv, L, D, dtype);
  const Array out = tensor::fast::cachedAttention(q, k, v, buffer_.k, buffer_.v, length_, scale, transform, pending_);
  pending_ = out;
  length_ += L;
  return out;
}

}  // namespace mlxcommon
