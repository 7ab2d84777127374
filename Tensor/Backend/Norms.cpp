// RMS and layer normalisation over the last axis, float32 statistics. A row is read from memory once:
// the statistics pass brings it into the cache, and the normalising pass reads it from there.
#include <algorithm>
#include <cmath>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL {

namespace {

// The affine parameters in float32, converted once per call rather than once per row.
template <typename T>
std::vector<float> widened(const T* p, int64_t n) {
  std::vector<float> f;
  if (p) {
    f.resize(static_cast<size_t>(n));
    detail::toFloats(DtypeOf<T>::value, p, n, f.data());
  }
  return f;
}

// Rows per task: about 8 K elements.
int64_t rowGrain(int64_t dims) { return std::max<int64_t>(1, 8192 / std::max<int64_t>(1, dims)); }

#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
using L = detail::NativeLanes;
using F = L::F;

// The statistics of one row, fed a vector or two at a time. Centred (layer norm): Σ d and Σ d² of
// d = x − shift, shift = the mean of the row's first vector; with the shift near the mean,
// Σ d² − (Σ d)²/n keeps the precision of the variance about the mean even for rows with a large
// common offset. Otherwise (RMS norm): Σ x². Two accumulators each, for two vectors per step.
template <typename T, bool Centred>
struct RowMoments {
  F s0 = L::zero(), s1 = L::zero(), q0 = L::zero(), q1 = L::zero(), sh = L::zero();
  float shift = 0.0f;

  RowMoments(const T* x, int64_t n) {
    if constexpr (Centred) {
      const int64_t head = std::min<int64_t>(n, L::count);
      shift = L::sum(L::load(x, head)) / static_cast<float>(head);
      sh = L::set(shift);
    }
  }
  void two(const T* p) {
    const F v0 = L::load(p), v1 = L::load(p + L::count);
    if constexpr (Centred) {
      const F d0 = L::sub(v0, sh), d1 = L::sub(v1, sh);
      s0 = L::add(s0, d0);
      s1 = L::add(s1, d1);
      q0 = L::fma(d0, d0, q0);
      q1 = L::fma(d1, d1, q1);
    } else {
      q0 = L::fma(v0, v0, q0);
      q1 = L::fma(v1, v1, q1);
    }
  }
  void one(const T* p) {
    const F v = L::load(p);
    if constexpr (Centred) {
      const F d = L::sub(v, sh);
      s0 = L::add(s0, d);
      q0 = L::fma(d, d, q0);
    } else {
      q0 = L::fma(v, v, q0);
    }
  }
  void tail(const T* p, int64_t count) {
    if constexpr (Centred) {
      const F d = L::sub(L::load(p, count, sh), sh);  // lanes past the row read `shift`: they add 0
      s1 = L::add(s1, d);
      q1 = L::fma(d, d, q1);
    } else {
      const F v = L::load(p, count);  // lanes past the row read 0
      q1 = L::fma(v, v, q1);
    }
  }
  // The whole row at once, in the order the pipelined loop below feeds it.
  void scan(const T* x, int64_t n) {
    int64_t i = 0;
    for (; i + 2 * L::count <= n; i += 2 * L::count) two(x + i);
    if (i + L::count <= n) {
      one(x + i);
      i += L::count;
    }
    if (i < n) tail(x + i, n - i);
  }
  // The mean (0 for the RMS norm) and 1/sqrt(variance or mean square + eps).
  void finish(int64_t n, float eps, float& mean, float& inv) const {
    const float second = L::sum(L::add(q0, q1)) / static_cast<float>(n);
    if constexpr (Centred) {
      const float d = L::sum(L::add(s0, s1)) / static_cast<float>(n);
      mean = shift + d;
      inv = 1.0f / std::sqrt(std::max(0.0f, second - d * d) + eps);
    } else {
      mean = 0.0f;
      inv = 1.0f / std::sqrt(second + eps);
    }
  }
};

// out = (x − mean)·inv·w + b for `count` elements at i, with w, b optional (null means 1 and 0).
template <typename T>
struct RowNormalizer {
  const T* x;
  T* out;
  const float *w, *b;
  F vm, vi;
  SV_INLINE void at(int64_t i, int64_t count) const {
    const bool full = count == L::count;
    const F v = L::mul(L::sub(full ? L::load(x + i) : L::load(x + i, count), vm), vi);
    const F wv = w ? (full ? L::load(w + i) : L::load(w + i, count)) : F{};
    const F bv = b ? (full ? L::load(b + i) : L::load(b + i, count)) : F{};
    const F r = w ? (b ? L::fma(v, wv, bv) : L::mul(v, wv)) : (b ? L::add(v, bv) : v);
    if (full)
      L::store(out + i, r);
    else
      L::store(out + i, r, count);
  }
};

// Rows [r0, r1) of n elements. A row is read from memory once: its statistics are gathered while
// the row before it is normalised from the cache, so every step of the loop both reads new data and
// writes results, and the reads overlap the arithmetic (a statistics pass and a normalising pass in
// turn would leave the memory idle during one and the arithmetic during the other).
template <typename T, bool Centred>
void normalizeRows(const T* x, int64_t r0, int64_t r1, int64_t n, float eps, const float* w, const float* b, T* out) {
  // The row `ahead` rows on (at least 8 KiB on) is prefetched meanwhile, so that the statistics
  // read a row whose loads are already under way.
  const int64_t rowBytes = n * static_cast<int64_t>(sizeof(T));
  const int64_t ahead = std::max<int64_t>(2, (8192 + rowBytes - 1) / rowBytes);
  RowMoments<T, Centred> moments(x + r0 * n, n);
  moments.scan(x + r0 * n, n);
  for (int64_t r = r0; r < r1; ++r) {
    float mean, inv;
    moments.finish(n, eps, mean, inv);
    const RowNormalizer<T> z{x + r * n, out + r * n, w, b, L::set(mean), L::set(inv)};
    if (r + 1 == r1) {
      int64_t i = 0;
      for (; i + L::count <= n; i += L::count) z.at(i, L::count);
      if (i < n) z.at(i, n - i);
      break;
    }
    const T* next = x + (r + 1) * n;
    RowMoments<T, Centred> nextMoments(next, n);
    int64_t i = 0;
    const T* later = r + ahead < r1 ? x + (r + ahead) * n : nullptr;
    for (; i + 2 * L::count <= n; i += 2 * L::count) {
      if (later)
        for (size_t o = 0; o < 2 * L::count * sizeof(T); o += 64)
          __builtin_prefetch(reinterpret_cast<const char*>(later + i) + o, 0, 3);
      nextMoments.two(next + i);
      z.at(i, L::count);
      z.at(i + L::count, L::count);
    }
    if (i + L::count <= n) {
      nextMoments.one(next + i);
      z.at(i, L::count);
      i += L::count;
    }
    if (i < n) {
      nextMoments.tail(next + i, n - i);
      z.at(i, n - i);
    }
    moments = nextMoments;
  }
}
#else
template <typename T>
float meanSquare(const T* x, int64_t n) {
  float acc = 0.0f;
  for (int64_t i = 0; i < n; ++i) acc += static_cast<float>(x[i]) * static_cast<float>(x[i]);
  return acc / static_cast<float>(n);
}
template <typename T>
void meanAndVariance(const T* x, int64_t n, float& mean, float& var) {
  float s = 0.0f;
  for (int64_t i = 0; i < n; ++i) s += static_cast<float>(x[i]);
  mean = s / static_cast<float>(n);
  float q = 0.0f;
  for (int64_t i = 0; i < n; ++i) q += (static_cast<float>(x[i]) - mean) * (static_cast<float>(x[i]) - mean);
  var = q / static_cast<float>(n);
}
template <typename T>
void normalizeRow(const T* x, int64_t n, float mean, float inv, const float* w, const float* b, T* out) {
  for (int64_t i = 0; i < n; ++i) {
    float v = (static_cast<float>(x[i]) - mean) * inv;
    if (w) v *= w[i];
    if (b) v += b[i];
    out[i] = T(v);
  }
}
#endif

template <typename T>
void rmsNormT(int64_t rows, int64_t dims, const T* x, const T* w, float eps, T* out) {
  const auto wf = widened(w, dims);
  const float* wp = w ? wf.data() : nullptr;
  parallelFor(rows, rowGrain(dims), [&](int64_t r0, int64_t r1) {
#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
    normalizeRows<T, false>(x, r0, r1, dims, eps, wp, nullptr, out);
#else
    for (int64_t r = r0; r < r1; ++r) {
      const T* xr = x + r * dims;
      normalizeRow(xr, dims, 0.0f, 1.0f / std::sqrt(meanSquare(xr, dims) + eps), wp, static_cast<const float*>(nullptr),
                   out + r * dims);
    }
#endif
  });
}

template <typename T>
void layerNormT(int64_t rows, int64_t dims, const T* x, const T* w, const T* b, float eps, T* out) {
  const auto wf = widened(w, dims), bf = widened(b, dims);
  const float* wp = w ? wf.data() : nullptr;
  const float* bp = b ? bf.data() : nullptr;
  parallelFor(rows, rowGrain(dims), [&](int64_t r0, int64_t r1) {
#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
    normalizeRows<T, true>(x, r0, r1, dims, eps, wp, bp, out);
#else
    for (int64_t r = r0; r < r1; ++r) {
      const T* xr = x + r * dims;
      float mean, var;
      meanAndVariance(xr, dims, mean, var);
      normalizeRow(xr, dims, mean, 1.0f / std::sqrt(var + eps), wp, bp, out + r * dims);
    }
#endif
  });
}

}  // namespace

void rmsNorm(Dtype dtype, int64_t rows, int64_t dims, const void* x, const void* weight, float eps, void* out) {
  if (rows <= 0 || dims <= 0) return;
  switch (dtype) {
    case Dtype::BFloat16:
      rmsNormT(rows, dims, static_cast<const bfloat16_t*>(x), static_cast<const bfloat16_t*>(weight), eps,
               static_cast<bfloat16_t*>(out));
      break;
    case Dtype::Float16:
      rmsNormT(rows, dims, static_cast<const float16_t*>(x), static_cast<const float16_t*>(weight), eps,
               static_cast<float16_t*>(out));
      break;
    default:
      rmsNormT(rows, dims, static_cast<const float*>(x), static_cast<const float*>(weight), eps,
               static_cast<float*>(out));
      break;
  }
}

void layerNorm(Dtype dtype, int64_t rows, int64_t dims, const void* x, const void* weight, const void* bias, float eps,
               void* out) {
  if (rows <= 0 || dims <= 0) return;
  switch (dtype) {
    case Dtype::BFloat16:
      layerNormT(rows, dims, static_cast<const bfloat16_t*>(x), static_cast<const bfloat16_t*>(weight),
                 static_cast<const bfloat16_t*>(bias), eps, static_cast<bfloat16_t*>(out));
      break;
    case Dtype::Float16:
      layerNormT(rows, dims, static_cast<const float16_t*>(x), static_cast<const float16_t*>(weight),
                 static_cast<const float16_t*>(bias), eps, static_cast<float16_t*>(out));
      break;
    default:
      layerNormT(rows, dims, static_cast<const float*>(x), static_cast<const float*>(weight),
                 static_cast<const float*>(bias), eps, static_cast<float*>(out));
      break;
  }
}

}  // namespace tensor::backend::SV_LEVEL
