#pragma once
// Internal to the backend: the lane operations the row kernels and the vector math are written in,
// once for AVX-512 (16 float lanes) and once for AVX2 with FMA (8 lanes), so that a kernel is one
// template over the lane type. NativeLanes is the widest set the build's target has; the tests run
// both sets on machines that have both.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include "Tensor/Backend/Simd.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Tensor/Dtype.h"

namespace tensor::backend::SV_LEVEL::detail {

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#define TENSOR_BACKEND_LANES512 1
struct Lanes512 {
  using F = __m512;
  using I = __m512i;
  using M = __mmask16;
  static constexpr int count = 16;

  static F set(float v) { return _mm512_set1_ps(v); }
  static F zero() { return _mm512_setzero_ps(); }
  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F div(F a, F b) { return _mm512_div_ps(a, b); }
  // 1/d for a normal d whose reciprocal is normal: the 14-bit estimate and one Newton step (relative
  // error below 1e-8 before rounding), a few times cheaper than a division.
  static F recip(F d) {
    const F r = _mm512_rcp14_ps(d);
    return _mm512_fmadd_ps(r, _mm512_fnmadd_ps(d, r, _mm512_set1_ps(1.0f)), r);
  }
  // 1/d within 2^-14 relative (the estimate alone); inf for ±0, 0 for ±inf.
  static F recipEstimate(F d) { return _mm512_rcp14_ps(d); }
  static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }    // a·b + c
  static F fnma(F a, F b, F c) { return _mm512_fnmadd_ps(a, b, c); }  // c − a·b
  static F min(F a, F b) { return _mm512_min_ps(a, b); }
  static F max(F a, F b) { return _mm512_max_ps(a, b); }
  static F abs(F a) { return _mm512_abs_ps(a); }
  static F sqrt(F a) { return _mm512_sqrt_ps(a); }
  static F round(F a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static F floor(F a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static I toInt(F a) { return _mm512_cvttps_epi32(a); }
  static F toFloat(I a) { return _mm512_cvtepi32_ps(a); }
  static F bits(I a) { return _mm512_castsi512_ps(a); }
  static I bits(F a) { return _mm512_castps_si512(a); }
  static I iset(int32_t v) { return _mm512_set1_epi32(v); }
  static I iand(I a, I b) { return _mm512_and_si512(a, b); }
  static I iadd(I a, I b) { return _mm512_add_epi32(a, b); }
  static I ixor(I a, I b) { return _mm512_xor_si512(a, b); }
  template <int S>
  static I shl(I a) {
    return _mm512_slli_epi32(a, S);
  }
  static M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
  static M gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
  static M ge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
  static F subWhere(M m, F a, F b, F src) { return _mm512_mask_sub_ps(src, m, a, b); }  // m ? a − b : src
  static M isNan(F a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
  static M ieq(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b); }
  static M either(M a, M b) { return a | b; }
  static bool any(M m) { return m != 0; }
  static F select(M m, F a, F b) { return _mm512_mask_blend_ps(m, b, a); }  // m ? a : b
  // p·2^n for integral n in [-150, 128], exact where the result is representable.
  static F scale(F p, F n) { return _mm512_scalef_ps(p, n); }
  // t − ⌊t⌋ in [0, 1) and p·2^⌊t⌋ for any t (0 and p·2^±inf for ±inf, NaN for NaN): together
  // 2^t = 2^(t − ⌊t⌋)·2^⌊t⌋ with no range check (vscalef takes the floor itself).
  static F floorFraction(F t) { return _mm512_reduce_ps(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static F scaleByFloor(F p, F t) { return _mm512_scalef_ps(p, t); }
  static float sum(F a) { return _mm512_reduce_add_ps(a); }
  // The sums of a, b, c and d into out[0..4): the halves added, then the 8-lane form.
  static void sum4(F a, F b, F c, F d, float* out) {
    auto half = [](F v) { return _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)); };
    const __m256 ab = _mm256_hadd_ps(half(a), half(b)), cd = _mm256_hadd_ps(half(c), half(d));
    const __m256 abcd = _mm256_hadd_ps(ab, cd);
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1)));
  }
  static float largest(F a) { return _mm512_reduce_max_ps(a); }

  static M tail(int64_t n) { return n >= 16 ? M(0xFFFF) : M((1u << n) - 1u); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static F load(const float* p, int64_t n) { return _mm512_maskz_loadu_ps(tail(n), p); }
  static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
  static void store(float* p, F v, int64_t n) { _mm512_mask_storeu_ps(p, tail(n), v); }
  static F widenBf16(__m256i h) { return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16)); }
  static F load(const bfloat16_t* p) { return widenBf16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
  static F load(const bfloat16_t* p, int64_t n) { return widenBf16(_mm256_maskz_loadu_epi16(tail(n), p)); }
  static __m256i narrowBf16(F v) {
#if defined(__AVX512BF16__)
    return reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(v));
#else
    // Round to nearest even; NaNs stay quiet NaNs.
    const __m512i u = _mm512_castps_si512(v);
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    __m512i r = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7fff)), lsb), 16);
    r = _mm512_mask_mov_epi32(r, isNan(v), _mm512_or_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(0x40)));
    return _mm512_cvtepi32_epi16(r);
#endif
  }
  static void store(bfloat16_t* p, F v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), narrowBf16(v)); }
  static void store(bfloat16_t* p, F v, int64_t n) { _mm256_mask_storeu_epi16(p, tail(n), narrowBf16(v)); }
  static F load(const float16_t* p) { return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
  static F load(const float16_t* p, int64_t n) { return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(tail(n), p)); }
  static __m256i narrowF16(F v) { return _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static void store(float16_t* p, F v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), narrowF16(v)); }
  static void store(float16_t* p, F v, int64_t n) { _mm256_mask_storeu_epi16(p, tail(n), narrowF16(v)); }
  // v rounded to T and back, in registers (what a store and a load of T give).
  template <typename T>
  static F rounded(F v) {
    if constexpr (std::is_same_v<T, bfloat16_t>)
      return widenBf16(narrowBf16(v));
    else if constexpr (std::is_same_v<T, float16_t>)
      return _mm512_cvtph_ps(narrowF16(v));
    else
      return v;
  }
  // The first n elements, the other lanes `fill`.
  template <typename T>
  static F load(const T* p, int64_t n, F fill) {
    return _mm512_mask_blend_ps(tail(n), fill, load(p, n));
  }
  // Lanes 0..7 each twice (0, 0, 1, 1, ...); neighbours swapped (1, 0, 3, 2, ...).
  static F twice(F v) {
    return _mm512_permutexvar_ps(_mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0), v);
  }
  static F twiceHigh(F v) {  // lanes 8..15 each twice
    return _mm512_permutexvar_ps(_mm512_set_epi32(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8), v);
  }
  static F swapPairs(F v) { return _mm512_permute_ps(v, 0xB1); }
  static F fmaddsub(F a, F b, F c) { return _mm512_fmaddsub_ps(a, b, c); }  // a·b − c in even lanes, + c in odd
};
#endif

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#define TENSOR_BACKEND_LANES256 1
struct Lanes256 {
  using F = __m256;
  using I = __m256i;
  using M = __m256;  // all-ones lanes where true
  static constexpr int count = 8;

  static F set(float v) { return _mm256_set1_ps(v); }
  static F zero() { return _mm256_setzero_ps(); }
  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F div(F a, F b) { return _mm256_div_ps(a, b); }
  static F recip(F d) { return _mm256_div_ps(_mm256_set1_ps(1.0f), d); }  // the 12-bit estimate is too coarse
  // The 12-bit estimate and one Newton step (within 2^-14 relative, as the AVX-512 estimate); d
  // is held below 2^126 inside the step so that an infinite d gives 0, not 0·inf.
  static F recipEstimate(F d) {
    const F r = _mm256_rcp_ps(d);
    return _mm256_fmadd_ps(r, _mm256_fnmadd_ps(_mm256_min_ps(d, _mm256_set1_ps(0x1p126f)), r, _mm256_set1_ps(1.0f)), r);
  }
  static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F fnma(F a, F b, F c) { return _mm256_fnmadd_ps(a, b, c); }
  static F min(F a, F b) { return _mm256_min_ps(a, b); }
  static F max(F a, F b) { return _mm256_max_ps(a, b); }
  static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static F sqrt(F a) { return _mm256_sqrt_ps(a); }
  static F round(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static F floor(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
  static I toInt(F a) { return _mm256_cvttps_epi32(a); }
  static F toFloat(I a) { return _mm256_cvtepi32_ps(a); }
  static F bits(I a) { return _mm256_castsi256_ps(a); }
  static I bits(F a) { return _mm256_castps_si256(a); }
  static I iset(int32_t v) { return _mm256_set1_epi32(v); }
  static I iand(I a, I b) { return _mm256_and_si256(a, b); }
  static I iadd(I a, I b) { return _mm256_add_epi32(a, b); }
  static I ixor(I a, I b) { return _mm256_xor_si256(a, b); }
  template <int S>
  static I shl(I a) {
    return _mm256_slli_epi32(a, S);
  }
  static M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
  static M gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static M ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static F subWhere(M m, F a, F b, F src) { return _mm256_blendv_ps(src, _mm256_sub_ps(a, b), m); }
  static M isNan(F a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
  static M ieq(I a, I b) { return _mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b)); }
  static M either(M a, M b) { return _mm256_or_ps(a, b); }
  static bool any(M m) { return _mm256_movemask_ps(m) != 0; }
  static F select(M m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
  // p·2^n for integral n in [-150, 128]: two factors 2^⌊n/2⌋ and 2^(n−⌊n/2⌋), each a normal float.
  static F scale(F p, F n) {
    const F h = floor(mul(n, set(0.5f)));
    auto pow2 = [](F e) { return bits(_mm256_slli_epi32(_mm256_add_epi32(toInt(e), _mm256_set1_epi32(127)), 23)); };
    return mul(mul(p, pow2(h)), pow2(sub(n, h)));
  }
  // As the AVX-512 pair, t held to [−151, 129] first (the same results: 2^t is 0 or inf beyond);
  // the bound is the first operand of max/min so that a NaN t stays NaN.
  static F heldExponent(F t) { return min(set(129.0f), max(set(-151.0f), t)); }
  static F floorFraction(F t) {
    const F h = heldExponent(t);
    return sub(h, floor(h));
  }
  static F scaleByFloor(F p, F t) { return scale(p, floor(heldExponent(t))); }
  static float sum(F a) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }
  // The sums of a, b, c and d into out[0..4): pairs added within each half (a01 a23 b01 b23 | a45
  // a67 b45 b67), then the pairs of pairs (a0-3 b0-3 c0-3 d0-3 | a4-7 ...), then the halves.
  static void sum4(F a, F b, F c, F d, float* out) {
    const __m256 abcd = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
    _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(abcd), _mm256_extractf128_ps(abcd, 1)));
  }
  static float largest(F a) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
  }

  static __m256i tail(int64_t n) {
    const int k = n >= 8 ? 8 : static_cast<int>(n);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static F load(const float* p, int64_t n) { return _mm256_maskload_ps(p, tail(n)); }
  static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
  static void store(float* p, F v, int64_t n) { _mm256_maskstore_ps(p, tail(n), v); }
  // Half-width element types go through a small buffer for partial vectors.
  template <typename T>
  static __m128i load8(const T* p, int64_t n) {
    if (n >= 8) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    alignas(16) uint16_t b[8] = {};
    std::memcpy(b, p, static_cast<size_t>(n) * 2);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(b));
  }
  template <typename T>
  static void store8(T* p, __m128i h, int64_t n) {
    if (n >= 8) return _mm_storeu_si128(reinterpret_cast<__m128i*>(p), h);
    alignas(16) uint16_t b[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(b), h);
    std::memcpy(p, b, static_cast<size_t>(n) * 2);
  }
  static F widenBf16(__m128i h) { return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)); }
  static __m128i narrowBf16(F v) {
    const __m256i u = _mm256_castps_si256(v);
    const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    __m256i r = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7fff)), lsb), 16);
    const __m256i nan = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x40));
    r = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(r), _mm256_castsi256_ps(nan), isNan(v)));
    // Pack the low halves of the 32-bit lanes (values fit in 16 bits, so no saturation).
    const __m256i packed = _mm256_packus_epi32(r, r);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
  }
  static F load(const bfloat16_t* p) { return widenBf16(load8(p, 8)); }
  static F load(const bfloat16_t* p, int64_t n) { return widenBf16(load8(p, n)); }
  static void store(bfloat16_t* p, F v) { store8(p, narrowBf16(v), 8); }
  static void store(bfloat16_t* p, F v, int64_t n) { store8(p, narrowBf16(v), n); }
  static F load(const float16_t* p) { return _mm256_cvtph_ps(load8(p, 8)); }
  static F load(const float16_t* p, int64_t n) { return _mm256_cvtph_ps(load8(p, n)); }
  static void store(float16_t* p, F v) {
    store8(p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), 8);
  }
  static void store(float16_t* p, F v, int64_t n) {
    store8(p, _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), n);
  }
  template <typename T>
  static F rounded(F v) {
    if constexpr (std::is_same_v<T, bfloat16_t>)
      return widenBf16(narrowBf16(v));
    else if constexpr (std::is_same_v<T, float16_t>)
      return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    else
      return v;
  }
  template <typename T>
  static F load(const T* p, int64_t n, F fill) {
    return _mm256_blendv_ps(fill, load(p, n), _mm256_castsi256_ps(tail(n)));
  }
  static F twice(F v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)); }
  static F twiceHigh(F v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7)); }
  static F swapPairs(F v) { return _mm256_permute_ps(v, 0xB1); }
  static F fmaddsub(F a, F b, F c) { return _mm256_fmaddsub_ps(a, b, c); }
};
#endif

#if defined(TENSOR_BACKEND_LANES512)
using NativeLanes = Lanes512;
#elif defined(TENSOR_BACKEND_LANES256)
using NativeLanes = Lanes256;
#endif

}  // namespace tensor::backend::SV_LEVEL::detail
