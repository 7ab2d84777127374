#pragma once
// Internal to the backend: loading and storing 16 floats from float32, bfloat16 and float16 buffers,
// a vectorised exp, and scalar conversions. Falls back to plain loops where AVX-512 is missing.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include "Tensor/Backend/Simd.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "Tensor/Dtype.h"

// Lambdas in kernels that pass vector registers by reference must be inlined, or the registers
// live in memory.
#define SV_INLINE __attribute__((always_inline))

namespace tensor::backend::SV_LEVEL::detail {

// f(std::integral_constant<int, I>{}) for I = 0 .. N-1, written out: arrays of vector registers
// indexed by I stay in registers, which a loop over a runtime index does not guarantee.
template <int N, typename F>
SV_INLINE inline void unrolled(F&& f) {
  [&]<int... I>(std::integer_sequence<int, I...>) SV_INLINE { (f(std::integral_constant<int, I>{}), ...); }(
      std::make_integer_sequence<int, N>{});
}

inline size_t elementSize(Dtype d) {
  switch (d) {
    case Dtype::Float32:
      return 4;
    case Dtype::BFloat16:
    case Dtype::Float16:
      return 2;
    default:
      return 0;
  }
}

inline float toFloat(Dtype d, const void* p, int64_t i) {
  switch (d) {
    case Dtype::BFloat16:
      return static_cast<float>(static_cast<const bfloat16_t*>(p)[i]);
    case Dtype::Float16:
      return static_cast<float>(static_cast<const float16_t*>(p)[i]);
    default:
      return static_cast<const float*>(p)[i];
  }
}
inline void fromFloat(Dtype d, void* p, int64_t i, float v) {
  switch (d) {
    case Dtype::BFloat16:
      static_cast<bfloat16_t*>(p)[i] = bfloat16_t(v);
      break;
    case Dtype::Float16:
      static_cast<float16_t*>(p)[i] = static_cast<float16_t>(v);
      break;
    default:
      static_cast<float*>(p)[i] = v;
      break;
  }
}

// Room for n values at a 64-byte boundary in a buffer the caller keeps (a thread_local vector,
// grown as needed; what lies there is left from earlier calls): vector loads from it never
// straddle two cache lines. A row of x at 16 bytes past a line took a tenth more time in a one-row
// product on one core in cache, from the loads that did.
template <typename T>
T* alignedRoom(std::vector<T>& store, size_t n) {
  static_assert(64 % sizeof(T) == 0);
  if (store.size() < n + 64 / sizeof(T)) store.resize(n + 64 / sizeof(T));
  const auto at = reinterpret_cast<uintptr_t>(store.data());
  return store.data() + (64 - at % 64) % 64 / sizeof(T);
}

// Converts n elements of dtype `d` at p to floats (and back).
void toFloats(Dtype d, const void* p, int64_t n, float* out);
void fromFloats(Dtype d, const float* in, int64_t n, void* p);

#if defined(__AVX512F__)
inline constexpr bool kVec = true;

inline __mmask16 tailMask(int64_t n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1u); }

template <typename T>
__m512 load16(const T* p);
template <typename T>
__m512 load16(const T* p, __mmask16 m);
template <typename T>
void store16(T* p, __m512 v);
template <typename T>
void store16(T* p, __m512 v, __mmask16 m);

template <>
inline __m512 load16<float>(const float* p) {
  return _mm512_loadu_ps(p);
}
template <>
inline __m512 load16<float>(const float* p, __mmask16 m) {
  return _mm512_maskz_loadu_ps(m, p);
}
template <>
inline void store16<float>(float* p, __m512 v) {
  _mm512_storeu_ps(p, v);
}
template <>
inline void store16<float>(float* p, __m512 v, __mmask16 m) {
  _mm512_mask_storeu_ps(p, m, v);
}

template <>
inline __m512 load16<bfloat16_t>(const bfloat16_t* p) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}
template <>
inline __m512 load16<bfloat16_t>(const bfloat16_t* p, __mmask16 m) {
  __m256i h = _mm256_maskz_loadu_epi16(m, p);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}
inline __m256i toBf16(__m512 v) {
#if defined(__AVX512BF16__)
  return reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v));
#else
  // Round to nearest even; NaNs stay quiet NaNs.
  __m512i u = _mm512_castps_si512(v);
  __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
  __m512i r = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7fff)), lsb), 16);
  __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  r = _mm512_mask_mov_epi32(r, nan, _mm512_or_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(0x40)));
  return _mm512_cvtepi32_epi16(r);
#endif
}
template <>
inline void store16<bfloat16_t>(bfloat16_t* p, __m512 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), toBf16(v));
}
template <>
inline void store16<bfloat16_t>(bfloat16_t* p, __m512 v, __mmask16 m) {
  _mm256_mask_storeu_epi16(p, m, toBf16(v));
}

template <>
inline __m512 load16<float16_t>(const float16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
template <>
inline __m512 load16<float16_t>(const float16_t* p, __mmask16 m) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, p));
}
template <>
inline void store16<float16_t>(float16_t* p, __m512 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}
template <>
inline void store16<float16_t>(float16_t* p, __m512 v, __mmask16 m) {
  _mm256_mask_storeu_epi16(p, m, _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// exp(x) for float lanes: range reduction by ln2 and a degree-6 polynomial (relative error ~2e-7);
// -inf gives 0, large inputs saturate to inf.
inline __m512 exp16(__m512 x) {
  const __m512 hi = _mm512_set1_ps(88.3762626647949f);
  const __m512 lo = _mm512_set1_ps(-103.972084f);
  x = _mm512_min_ps(x, hi);
  __mmask16 under = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
  x = _mm512_max_ps(x, lo);
  __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                  _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  // scalef handles exponents beyond the normal range (gradual underflow) without bit tricks.
  __m512 y = _mm512_scalef_ps(p, n);
  return _mm512_maskz_mov_ps(static_cast<__mmask16>(~under), y);
}
#else
inline constexpr bool kVec = false;
#endif

}  // namespace tensor::backend::SV_LEVEL::detail
