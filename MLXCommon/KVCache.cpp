#include "MLXCommon/KVCache.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace mlxcommon {

using tensor::Array;
using tensor::Dtype;

namespace {

inline float toFloat(float x) { return x; }
inline float toFloat(tensor::bfloat16_t x) {
  const uint32_t u = uint32_t(x.bits) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline float toFloat(tensor::float16_t x) { return float(x); }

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

// out[b, h, i] = softmax over keys j < visible(i) of scale·q·k_j, times v_j; visible(i) = start + i + 1.
template <typename T>
void attendCached(const T* q, const T* k, const T* v, T* out, int64_t B, int64_t Hq, int64_t Hkv, int64_t L, int64_t D,
                  int64_t cap, int64_t start, float scale) {
  const int64_t group = Hq / Hkv;
#pragma omp parallel for schedule(static) if (B * Hq * (start + L) * D > 32768)
  for (int64_t t = 0; t < B * Hq * L; ++t) {
    const int64_t b = t / (Hq * L), h = (t / L) % Hq, i = t % L;
    const int64_t hk = h / group;
    const T* qi = q + ((b * Hq + h) * L + i) * D;
    const T* kb = k + (b * Hkv + hk) * cap * D;
    const T* vb = v + (b * Hkv + hk) * cap * D;
    const int64_t visible = start + i + 1;
    thread_local std::vector<float> qf, scores, acc;
    qf.resize(size_t(D));
    acc.assign(size_t(D), 0.0f);
    scores.resize(size_t(visible));
    for (int64_t d = 0; d < D; ++d) qf[size_t(d)] = toFloat(qi[d]) * scale;
    float best = -INFINITY;
    for (int64_t j = 0; j < visible; ++j) {
      const T* kj = kb + j * D;
      float s = 0;
#pragma omp simd reduction(+ : s)
      for (int64_t d = 0; d < D; ++d) s += qf[size_t(d)] * toFloat(kj[d]);
      scores[size_t(j)] = s;
      best = std::max(best, s);
    }
    float total = 0;
    for (int64_t j = 0; j < visible; ++j) total += scores[size_t(j)] = std::exp(scores[size_t(j)] - best);
    float* a = acc.data();
    for (int64_t j = 0; j < visible; ++j) {
      const T* vj = vb + j * D;
      const float p = scores[size_t(j)];
#pragma omp simd
      for (int64_t d = 0; d < D; ++d) a[d] += p * toFloat(vj[d]);
    }
    T* o = out + ((b * Hq + h) * L + i) * D;
    const float inv = 1.0f / total;
    for (int64_t d = 0; d < D; ++d) o[d] = T(a[d] * inv);
  }
}

template <typename T>
Array attendCachedArray(const Array& q, const Array& kbuf, const Array& vbuf, int64_t Hkv, int64_t start, float scale) {
  const int64_t B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
  std::vector<T> out(size_t(B * Hq * L * D));
  attendCached<T>(q.data<T>(), kbuf.data<T>(), vbuf.data<T>(), out.data(), B, Hq, Hkv, L, D, kbuf.shape(2), start,
                  scale);
  return Array::fromVector<T>(out, {B, Hq, L, D});
}

}  // namespace

Array LayerKVCache::keys() const { return tensor::sliceAxis(buffer_.k, 2, 0, length_); }
Array LayerKVCache::values() const { return tensor::sliceAxis(buffer_.v, 2, 0, length_); }

void LayerKVCache::append(const Array& kNew, const Array& vNew) {
  const int64_t B = kNew.shape(0), H = kNew.shape(1), L = kNew.shape(2), D = kNew.shape(3);
  const Dtype dtype = buffer_.k.isNull() ? kNew.dtype() : buffer_.k.dtype();
  const Array k = tensor::contiguous(tensor::astype(kNew, dtype)), v = tensor::contiguous(tensor::astype(vNew, dtype));
  tensor::eval(k, v);
  if (buffer_.k.isNull() || length_ + L > capacity() || buffer_.k.shape(0) != B) {
    const int64_t cap = std::max({reserved_, length_ + L, 2 * capacity()});
    Buffer grown{allocate(dtype, B, H, cap, D), allocate(dtype, B, H, cap, D)};
    if (length_ > 0) {
      const Array oldK = tensor::contiguous(keys()), oldV = tensor::contiguous(values());
      tensor::eval(oldK, oldV);
      writeRows(grown.k, oldK, 0);
      writeRows(grown.v, oldV, 0);
    }
    buffer_ = grown;
  }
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
  append(k, v);
  const Array qc = tensor::contiguous(tensor::astype(q, buffer_.k.dtype()));
  qc.eval();
  Array out;
  switch (buffer_.k.dtype()) {
    case Dtype::BFloat16:
      out = attendCachedArray<tensor::bfloat16_t>(qc, buffer_.k, buffer_.v, k.shape(1), start, scale);
      break;
    case Dtype::Float16:
      out = attendCachedArray<tensor::float16_t>(qc, buffer_.k, buffer_.v, k.shape(1), start, scale);
      break;
    default:
      out = attendCachedArray<float>(qc, buffer_.k, buffer_.v, k.shape(1), start, scale);
      break;
  }
  return tensor::astype(out, q.dtype());
}

}  // namespace mlxcommon
