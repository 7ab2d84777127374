// Attention of a few new positions over a key/value cache that is written in place: the work of a
// decoding step. One task per (batch entry, key/value head) normalises and rotates that head's new
// keys, writes them and the new values into the cache rows after the cached ones, then attends
// each of the head's query heads over the cache with the attention kernel, so the step is one
// parallel region and no key or value is copied anywhere but into the cache.
#include <cstring>
#include <type_traits>
#include <vector>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL {

namespace {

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

  // The attention of the group's query heads (their rows transformed into a scratch, as the
  // separate ops would leave them) over the cache rows of key/value head hk, by the library's
  // attention kernel on that one head's rows, and out[b, l, h] of each of them.
  void attend(int64_t b, int64_t hk) const {
    const int64_t D = d.D, group = d.Hq / d.Hkv;
    thread_local std::vector<T> heads, result;
    heads.resize(static_cast<size_t>(group * d.L * D));
    result.resize(heads.size());
    for (int64_t g = 0; g < group; ++g)
      for (int64_t l = 0; l < d.L; ++l)
        prepare(row(q, d.qStrides, b, l, hk * group + g), d.qNorm, b, l, heads.data() + (g * d.L + l) * D);
    AttentionDesc a;
    a.dtype = DtypeOf<T>::value;
    a.Hq = group;
    a.Lq = d.L;
    a.Lk = d.length + d.L;
    a.D = a.Dv = D;
    a.scale = d.scale;
    a.causal = true;
    const int64_t at = (b * d.Hkv + hk) * d.capacity * D;
    attention(a, heads.data(), kCache + at, vCache + at, result.data());
    for (int64_t g = 0; g < group; ++g)
      for (int64_t l = 0; l < d.L; ++l)
        std::memcpy(out + ((b * d.L + l) * d.Hq + hk * group + g) * D, result.data() + (g * d.L + l) * D,
                    static_cast<size_t>(D) * sizeof(T));
  }

  void run() const {
    const int64_t tasks = d.B * d.Hkv;
    const int64_t work = d.B * d.Hq * (d.length + d.L) * d.D;
    parallelFor(tasks, work < kInlineWork ? tasks : 1, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t b = t / d.Hkv, hk = t % d.Hkv;
        write(b, hk);
        attend(b, hk);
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

}  // namespace tensor::backend::SV_LEVEL
