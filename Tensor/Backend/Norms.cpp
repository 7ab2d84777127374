// RMS and layer normalisation over the last axis: one row per task, float32 accumulation.
#include <cmath>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend {

namespace {

template <typename T>
float sumOf(const T* x, int64_t n, float shift, bool squares) {
#if defined(__AVX512F__)
  __m512 acc = _mm512_setzero_ps();
  const __m512 sh = _mm512_set1_ps(shift);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_sub_ps(detail::load16<T>(x + i), sh);
    acc = squares ? _mm512_fmadd_ps(v, v, acc) : _mm512_add_ps(acc, v);
  }
  if (i < n) {
    const __mmask16 m = detail::tailMask(n - i);
    const __m512 v = _mm512_maskz_sub_ps(m, detail::load16<T>(x + i, m), sh);
    acc = squares ? _mm512_fmadd_ps(v, v, acc) : _mm512_add_ps(acc, v);
  }
  return _mm512_reduce_add_ps(acc);
#else
  float acc = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(x[i]) - shift;
    acc += squares ? v * v : v;
  }
  return acc;
#endif
}

// out = (x − mean)·inv·w + b, with w, b optional (null means 1 and 0).
template <typename T>
void normalizeRow(const T* x, int64_t n, float mean, float inv, const float* w, const float* b, T* out) {
#if defined(__AVX512F__)
  const __m512 vm = _mm512_set1_ps(mean), vi = _mm512_set1_ps(inv);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = detail::tailMask(n - i);
    __m512 v = _mm512_mul_ps(_mm512_sub_ps(detail::load16<T>(x + i, m), vm), vi);
    if (w) v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, w + i));
    if (b) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, b + i));
    detail::store16<T>(out + i, v, m);
  }
#else
  for (int64_t i = 0; i < n; ++i) {
    float v = (static_cast<float>(x[i]) - mean) * inv;
    if (w) v *= w[i];
    if (b) v += b[i];
    out[i] = T(v);
  }
#endif
}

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

template <typename T>
void rmsNormT(int64_t rows, int64_t dims, const T* x, const T* w, float eps, T* out) {
  const auto wf = widened(w, dims);
  const float* wp = w ? wf.data() : nullptr;
  parallelFor(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, dims)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const T* xr = x + r * dims;
      const float ms = sumOf(xr, dims, 0.0f, true) / static_cast<float>(dims);
      normalizeRow(xr, dims, 0.0f, 1.0f / std::sqrt(ms + eps), wp, static_cast<const float*>(nullptr), out + r * dims);
    }
  });
}

template <typename T>
void layerNormT(int64_t rows, int64_t dims, const T* x, const T* w, const T* b, float eps, T* out) {
  const auto wf = widened(w, dims), bf = widened(b, dims);
  const float* wp = w ? wf.data() : nullptr;
  const float* bp = b ? bf.data() : nullptr;
  parallelFor(rows, std::max<int64_t>(1, 8192 / std::max<int64_t>(1, dims)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const T* xr = x + r * dims;
      const float mean = sumOf(xr, dims, 0.0f, false) / static_cast<float>(dims);
      // Two passes (variance about the mean) keep precision for rows with a large offset.
      const float var = sumOf(xr, dims, mean, true) / static_cast<float>(dims);
      normalizeRow(xr, dims, mean, 1.0f / std::sqrt(var + eps), wp, bp, out + r * dims);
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
