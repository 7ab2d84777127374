// Attention of a few new positions over a key/value cache that is written in place: the work of a
// decoding step. One task per (batch entry, key/value head) normalises and rotates that head's new
// keys, writes them and the new values into the cache rows after the cached ones, then attends
// each of the head's query heads over the cache, so the step is one parallel region and no key,
// value or query is copied anywhere but into the cache.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend {

namespace {

inline float toFloat(float x) { return x; }
inline float toFloat(bfloat16_t x) { return static_cast<float>(x); }
inline float toFloat(float16_t x) { return static_cast<float>(x); }

// Below this many multiply-adds (query heads × visible keys × head size) a step runs on the
// calling thread: waking the pool would cost more than the arithmetic.
constexpr int64_t kInlineWork = int64_t{1} << 15;

template <typename T>
struct Step {
  const CachedAttentionDesc& d;
  const T *q, *k, *v;
  T *kCache, *vCache, *out;

  const T* row(const T* base, const int64_t (&strides)[2], int64_t b, int64_t l, int64_t h) const {
    return base + b * strides[0] + l * strides[1] + h * d.D;
  }

  // The head's row as the separate norm and rotary ops would leave it: normalised over its D
  // values, then rotated at its position. `to` may be `from`.
  void prepare(const T* from, const void* normWeight, int64_t b, int64_t l, T* to) const {
    const Dtype t = DtypeOf<T>::value;
    if (normWeight) {
      rmsNorm(t, 1, d.D, from, normWeight, d.eps, to);
      from = to;
    }
    if (d.ropeDims > 0) {
      const int32_t position = (d.offsets ? d.offsets[d.offsetCount > 1 ? b : 0] : 0) + static_cast<int32_t>(l);
      backend::rope(t, 1, 1, d.D, d.ropeDims, d.ropeTraditional, d.ropeFreqs, &position, 1, d.ropeScale, from, to);
    } else if (from != to) {
      std::memcpy(to, from, static_cast<size_t>(d.D) * sizeof(T));
    }
  }

  // Keys and values of head hk at the new positions, into the cache.
  void write(int64_t b, int64_t hk) const {
    for (int64_t l = 0; l < d.L; ++l) {
      const int64_t at = ((b * d.Hkv + hk) * d.capacity + d.length + l) * d.D;
      prepare(row(k, d.kStrides, b, l, hk), d.kNorm, b, l, kCache + at);
      std::memcpy(vCache + at, row(v, d.vStrides, b, l, hk), static_cast<size_t>(d.D) * sizeof(T));
    }
  }

  // out[b, l, h] = softmax over the visible cache rows j of scale·q·k_j, times v_j.
  void attend(int64_t b, int64_t h) const {
    const int64_t D = d.D, hk = h / (d.Hq / d.Hkv);
    const T* kb = kCache + (b * d.Hkv + hk) * d.capacity * D;
    const T* vb = vCache + (b * d.Hkv + hk) * d.capacity * D;
    thread_local std::vector<T> qRow;
    thread_local std::vector<float> qf, scores, acc;
    qRow.resize(static_cast<size_t>(D));
    qf.resize(static_cast<size_t>(D));
    for (int64_t l = 0; l < d.L; ++l) {
      prepare(row(q, d.qStrides, b, l, h), d.qNorm, b, l, qRow.data());
      const int64_t visible = d.length + l + 1;
      scores.resize(static_cast<size_t>(visible));
      acc.assign(static_cast<size_t>(D), 0.0f);
      for (int64_t i = 0; i < D; ++i) qf[size_t(i)] = toFloat(qRow[size_t(i)]) * d.scale;
      float best = -INFINITY;
      for (int64_t j = 0; j < visible; ++j) {
        const T* kj = kb + j * D;
        float s = 0;
#pragma omp simd reduction(+ : s)
        for (int64_t i = 0; i < D; ++i) s += qf[size_t(i)] * toFloat(kj[i]);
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
        for (int64_t i = 0; i < D; ++i) a[i] += p * toFloat(vj[i]);
      }
      T* o = out + ((b * d.L + l) * d.Hq + h) * D;
      const float inv = 1.0f / total;
      for (int64_t i = 0; i < D; ++i) o[i] = T(a[i] * inv);
    }
  }

  void run() const {
    const int64_t group = d.Hq / d.Hkv, tasks = d.B * d.Hkv;
    const int64_t work = d.B * d.Hq * (d.length + d.L) * d.D;
    parallelFor(tasks, work < kInlineWork ? tasks : 1, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t b = t / d.Hkv, hk = t % d.Hkv;
        write(b, hk);
        for (int64_t h = hk * group; h < (hk + 1) * group; ++h) attend(b, h);
      }
    });
  }
};

}  // namespace

void cachedAttention(const CachedAttentionDesc& d, const void* q, const void* k, const void* v, void* kCache,
                     void* vCache, void* out) {
  if (d.B <= 0 || d.L <= 0 || d.Hq <= 0) return;
  const auto run = [&](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    Step<T>{d,
            static_cast<const T*>(q),
            static_cast<const T*>(k),
            static_cast<const T*>(v),
            static_cast<T*>(kCache),
            static_cast<T*>(vCache),
            static_cast<T*>(out)}
        .run();
  };
  switch (d.dtype) {
    case Dtype::BFloat16:
      return run(static_cast<bfloat16_t*>(nullptr));
    case Dtype::Float16:
      return run(static_cast<float16_t*>(nullptr));
    default:
      return run(static_cast<float*>(nullptr));
  }
}

}  // namespace tensor::backend
