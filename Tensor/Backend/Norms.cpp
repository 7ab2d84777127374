// RMS and layer normalisation over the last axis, float32 statistics. A row is read from memory once:
// the one statistics pass brings it into the cache, and the normalising pass reads it from there.
#include <algorithm>
#include <cmath>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend {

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

// How many rows ahead the normalising pass prefetches: at least one row and about 4 KiB. Without it
// a core alternates between waiting for a row (the statistics pass) and computing on it from cache
// (the normalising pass), so memory and arithmetic add up instead of overlapping.
int64_t prefetchRows(int64_t rowBytes) {
  return std::max<int64_t>(1, (4096 + rowBytes - 1) / std::max<int64_t>(1, rowBytes));
}

// The row the normalising pass of row r prefetches, or null near the end of the task's rows.
template <typename T>
const T* rowAhead(const T* x, int64_t r, int64_t end, int64_t dims, int64_t ahead) {
  return r + ahead < end ? x + (r + ahead) * dims : nullptr;
}

#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
using L = detail::NativeLanes;
using F = L::F;

// Σ (x − shift)², in two accumulators.
template <typename T>
float squaresOf(const T* x, int64_t n) {
  F a0 = L::zero(), a1 = L::zero();
  int64_t i = 0;
  for (; i + 2 * L::count <= n; i += 2 * L::count) {
    const F v0 = L::load(x + i), v1 = L::load(x + i + L::count);
    a0 = L::fma(v0, v0, a0);
    a1 = L::fma(v1, v1, a1);
  }
  for (; i + L::count <= n; i += L::count) {
    const F v = L::load(x + i);
    a0 = L::fma(v, v, a0);
  }
  if (i < n) {
    const F v = L::load(x + i, n - i);  // lanes past the row read 0
    a1 = L::fma(v, v, a1);
  }
  return L::sum(L::add(a0, a1));
}

// Σ d and Σ d² of d = x − shift, in one pass. With the shift near the mean (the mean of the row's
// first elements), Σ d² − (Σ d)²/n keeps the precision of the variance about the mean even for
// rows with a large common offset, and the row is read once for both sums.
template <typename T>
void shiftedSums(const T* x, int64_t n, float shift, float& first, float& second) {
  const F sh = L::set(shift);
  F s0 = L::zero(), s1 = L::zero(), q0 = L::zero(), q1 = L::zero();
  int64_t i = 0;
  for (; i + 2 * L::count <= n; i += 2 * L::count) {
    const F d0 = L::sub(L::load(x + i), sh), d1 = L::sub(L::load(x + i + L::count), sh);
    s0 = L::add(s0, d0);
    s1 = L::add(s1, d1);
    q0 = L::fma(d0, d0, q0);
    q1 = L::fma(d1, d1, q1);
  }
  for (; i + L::count <= n; i += L::count) {
    const F d = L::sub(L::load(x + i), sh);
    s0 = L::add(s0, d);
    q0 = L::fma(d, d, q0);
  }
  if (i < n) {
    const F d = L::sub(L::load(x + i, n - i, sh), sh);  // lanes past the row read `shift`: they add 0
    s1 = L::add(s1, d);
    q1 = L::fma(d, d, q1);
  }
  first = L::sum(L::add(s0, s1));
  second = L::sum(L::add(q0, q1));
}

// out = (x − mean)·inv·w + b, with w, b optional (null means 1 and 0); `next` (optional) is a row of
// the same length to bring into the cache meanwhile.
template <typename T>
void normalizeRow(const T* x, int64_t n, float mean, float inv, const float* w, const float* b, T* out, const T* next) {
  const F vm = L::set(mean), vi = L::set(inv);
  auto one = [&](int64_t i, int64_t count) SV_INLINE {
    if (next) __builtin_prefetch(next + i, 0, 3);
    const bool full = count == L::count;
    const F v = L::mul(L::sub(full ? L::load(x + i) : L::load(x + i, count), vm), vi);
    const F wv = w ? (full ? L::load(w + i) : L::load(w + i, count)) : F{};
    const F bv = b ? (full ? L::load(b + i) : L::load(b + i, count)) : F{};
    const F r = w ? (b ? L::fma(v, wv, bv) : L::mul(v, wv)) : (b ? L::add(v, bv) : v);
    if (full)
      L::store(out + i, r);
    else
      L::store(out + i, r, count);
  };
  int64_t i = 0;
  for (; i + L::count <= n; i += L::count) one(i, L::count);
  if (i < n) one(i, n - i);
}

template <typename T>
float meanSquare(const T* x, int64_t n) {
  return squaresOf(x, n) / static_cast<float>(n);
}
template <typename T>
void meanAndVariance(const T* x, int64_t n, float& mean, float& var) {
  const int64_t head = std::min<int64_t>(n, L::count);
  const float shift = L::sum(L::load(x, head)) / static_cast<float>(head);
  float first, second;
  shiftedSums(x, n, shift, first, second);
  const float d = first / static_cast<float>(n);
  mean = shift + d;
  var = std::max(0.0f, second / static_cast<float>(n) - d * d);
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
void normalizeRow(const T* x, int64_t n, float mean, float inv, const float* w, const float* b, T* out, const T*) {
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
  const int64_t ahead = prefetchRows(dims * static_cast<int64_t>(sizeof(T)));
  parallelFor(rows, rowGrain(dims), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const T* xr = x + r * dims;
      normalizeRow(xr, dims, 0.0f, 1.0f / std::sqrt(meanSquare(xr, dims) + eps), wp, static_cast<const float*>(nullptr),
                   out + r * dims, rowAhead(x, r, r1, dims, ahead));
    }
  });
}

template <typename T>
void layerNormT(int64_t rows, int64_t dims, const T* x, const T* w, const T* b, float eps, T* out) {
  const auto wf = widened(w, dims), bf = widened(b, dims);
  const float* wp = w ? wf.data() : nullptr;
  const float* bp = b ? bf.data() : nullptr;
  const int64_t ahead = prefetchRows(dims * static_cast<int64_t>(sizeof(T)));
  parallelFor(rows, rowGrain(dims), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const T* xr = x + r * dims;
      float mean, var;
      meanAndVariance(xr, dims, mean, var);
      normalizeRow(xr, dims, mean, 1.0f / std::sqrt(var + eps), wp, bp, out + r * dims,
                   rowAhead(x, r, r1, dims, ahead));
    }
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

}  // namespace tensor::backend
