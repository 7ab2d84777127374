// Products of one or a few rows of x with a quantized weight. They are bound by reading the
// weight, so each code is decoded once, in registers, and used for every row of x; several
// independent accumulators per row keep the multiply-adds from waiting on one another.
// Per weight row: Σ_g scale_g·(Σ_k code_k·x_k) (+ Σ_g bias_g·Σ_k x_k for affine codes), in float32.
#include "Tensor/Backend/QuantizedRows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/QuantFormats.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL::detail {

#if defined(TENSOR_BACKEND_CODE_DECODER) || defined(TENSOR_BACKEND_CODE_DECODER_256)
namespace {

// What the tasks share: x in float32 (4-bit codes in groups of 32 or more read it reordered, see
// fewRowProduct), x's group sums for the affine bias term, the weight and the float32 result.
struct RowsJob {
  QuantSpec q;
  Dtype dtype = Dtype::Float32;
  int64_t N = 0, K = 0;
  const float* x = nullptr;
  const uint16_t* xBf16 = nullptr;  // bfloat16 x, in its own order for the paired 4-bit layout
  const float* xsum = nullptr;
  const uint32_t* packed = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  float* out = nullptr;
};

// Bytes of the weight's stream ahead of the codes being decoded that a task fetches: the
// hardware's own prefetch left one thread streaming a row's codes well below the read rate where
// the decoding takes few instructions per byte (K = 4096, one row of 8-bit codes: avx512_bf16 6.9
// GB/s without, 9.5 with, avx2 5.2 and 8.0; four rows of bf16 x on avx512_bf16 2.9 and 5.7).
constexpr int64_t kAhead = 2048;

float scaleAt(const RowsJob& j, int64_t i) {
  if (j.q.mode == QuantizationMode::Affine) return toFloat(j.dtype, j.scales, i);
  return fpScaleTable(j.q.mode)[static_cast<const uint8_t*>(j.scales)[i]];
}

// Scales (and affine biases) of `groups` consecutive groups as floats.
void groupScales(const RowsJob& j, int64_t first, int64_t groups, float* scale, float* bias) {
  if (j.q.mode == QuantizationMode::Affine) {
    const size_t at = static_cast<size_t>(first) * elementSize(j.dtype);
    toFloats(j.dtype, static_cast<const char*>(j.scales) + at, groups, scale);
    if (j.biases)
      toFloats(j.dtype, static_cast<const char*>(j.biases) + at, groups, bias);
    else
      std::fill(bias, bias + groups, 0.0f);
  } else {
    const float* table = fpScaleTable(j.q.mode);
    const auto* codes = static_cast<const uint8_t*>(j.scales) + first;
    for (int64_t g = 0; g < groups; ++g) scale[g] = table[codes[g]];
  }
}

// Columns [c0, c1) (multiples of L::count) of W [K, N] packed along N against MR rows of x; the
// sums of the task's columns are kept in a buffer. values(row, c) gives codes c.. of a row as floats.
template <class L, int MR, int BITS, CodeKind V, class Values>
void rowsPlainWith(const RowsJob& j, int64_t c0, int64_t c1, Values values) {
  const int64_t N = j.N, K = j.K, gs = j.q.groupSize, groups = N / gs, rowBytes = N * BITS / 8;
  const int64_t width = c1 - c0;
  thread_local std::vector<float> acc;
  acc.assign(static_cast<size_t>(MR * width), 0.0f);
  for (int64_t k = 0; k < K; ++k) {
    const auto* row = reinterpret_cast<const uint8_t*>(j.packed) + k * rowBytes;
    typename L::F xk[MR];
    for (int m = 0; m < MR; ++m) xk[m] = L::set(j.x[m * K + k]);
    for (int64_t c = c0; c < c1; c += L::count) {
      const int64_t g = k * groups + c / gs;
      const typename L::F v = values(row, c), s = L::set(scaleAt(j, g));
      typename L::F w;
      if constexpr (V == CodeKind::Integer)
        w = L::fma(v, s, L::set(j.biases ? toFloat(j.dtype, j.biases, g) : 0.0f));
      else
        w = L::mul(v, s);
      for (int m = 0; m < MR; ++m) {
        float* a = acc.data() + m * width + (c - c0);
        L::store(a, L::fma(w, xk[m], L::load(a)));
      }
    }
  }
  for (int m = 0; m < MR; ++m) std::memcpy(j.out + m * N + c0, acc.data() + m * width, static_cast<size_t>(width) * 4);
}

}  // namespace
#endif

#if defined(TENSOR_BACKEND_CODE_DECODER)
namespace {

float dot(const float* a, const float* b, int64_t n) {
  __m512 acc = _mm512_setzero_ps();
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = tailMask(n - i);
    acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

// How the codes of a transposed weight meet x: one code at a time per lane; 4-bit codes 32 at a
// time as the low and high nibbles of 16 bytes (even and odd codes, x being stored in that
// order); or, for bfloat16 x and groups of 64, 4-bit integer codes 64 at a time as bfloat16
// values (exact: they are small integers) in the pair-wise bfloat16 dot product against x stored
// as the even then the odd elements of each 64, which takes a third of the arithmetic of the
// float decode that bounds one- and few-row products.
enum class Layout { Codes, SplitNibbles, Bf16Pairs };

#if defined(__AVX512BF16__)
// Word i is the bfloat16 bits of the integer i (0..31).
__m512i integerBf16Table() {
  alignas(64) uint16_t words[32];
  for (int i = 0; i < 32; ++i) words[i] = bfloat16_t(static_cast<float>(i)).bits;
  return _mm512_load_si512(words);
}
#endif

// Weight rows [n0, n1) of W [N, K] against MR rows of x.
template <int MR, int BITS, CodeKind V, Layout LAYOUT>
void rowsTransposed(const RowsJob& j, int64_t n0, int64_t n1) {
  // One row of x alone has too few independent sums to hide the multiply-add latency: it gets
  // more accumulators within a group and more running totals across groups.
  constexpr bool wide = MR == 1;
  constexpr int totals = MR == 1 ? 4 : MR == 2 ? 2 : 1;
  const int64_t K = j.K, gs = j.q.groupSize, groups = K / gs, rowBytes = K * BITS / 8;
  thread_local std::vector<float> scaleRow, biasRow;
  scaleRow.resize(static_cast<size_t>(groups));
  biasRow.resize(static_cast<size_t>(groups));
  const float* x = j.x;
#if defined(__AVX512BF16__)
  const __m512i bf16Codes = LAYOUT == Layout::Bf16Pairs ? integerBf16Table() : _mm512_setzero_si512();
#endif
  for (int64_t n = n0; n < n1; ++n) {
    const auto* row = reinterpret_cast<const uint8_t*>(j.packed) + n * rowBytes;
    groupScales(j, n * groups, groups, scaleRow.data(), biasRow.data());
    // Adds codes k..k+31 times x into a and b.
    auto step = [&](int64_t k, __m512(&a)[MR], __m512(&b)[MR]) SV_INLINE {
      __m512 v0, v1;
      if constexpr (LAYOUT == Layout::SplitNibbles) {
        const __m512i bytes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 2)));
        v0 = codeFloats<V>(_mm512_and_si512(bytes, _mm512_set1_epi32(15)));
        v1 = codeFloats<V>(_mm512_srli_epi32(bytes, 4));
      } else {
        __m512i c0, c1;
        codes32<BITS>(row, k, c0, c1);
        v0 = codeFloats<V>(c0);
        v1 = codeFloats<V>(c1);
      }
      for (int m = 0; m < MR; ++m) {
        a[m] = _mm512_fmadd_ps(v0, _mm512_loadu_ps(x + m * K + k), a[m]);
        b[m] = _mm512_fmadd_ps(v1, _mm512_loadu_ps(x + m * K + k + 16), b[m]);
      }
    };
    // Adds group g's sums times its scale into tot.
    auto scaleInto = [&](int64_t g, const __m512(&sum)[MR], __m512(&tot)[MR]) SV_INLINE {
      const __m512 s = _mm512_set1_ps(scaleRow[static_cast<size_t>(g)]);
      for (int m = 0; m < MR; ++m) tot[m] = _mm512_fmadd_ps(sum[m], s, tot[m]);
    };
    // Adds group g (scaled) into tot.
    auto group = [&](int64_t g, __m512(&tot)[MR]) SV_INLINE {
      const int64_t k0 = g * gs;
      __m512 sum[MR];
      if (gs == 16) {
        const __m512 v = codeFloats<V>(codes16<BITS>(row, k0));
        for (int m = 0; m < MR; ++m) sum[m] = _mm512_mul_ps(v, _mm512_loadu_ps(x + m * K + k0));
      } else {
        __m512 a0[MR], a1[MR], a2[MR], a3[MR];
        for (int m = 0; m < MR; ++m) a0[m] = a1[m] = a2[m] = a3[m] = _mm512_setzero_ps();
        int64_t k = k0;
#if defined(__AVX512BF16__)
        if constexpr (LAYOUT == Layout::Bf16Pairs) {
          // 64 codes from 32 bytes: the low nibbles (even codes) and the high ones (odd codes) as
          // words, turned into their bfloat16 values by the table, each against its half of x.
          auto pairs = [&](int64_t at, __m512(&e)[MR], __m512(&o)[MR]) SV_INLINE {
            const __m512i w = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at / 2)));
            const __m512bh even = reinterpret_cast<__m512bh>(
                _mm512_permutexvar_epi16(_mm512_and_si512(w, _mm512_set1_epi16(15)), bf16Codes));
            const __m512bh odd =
                reinterpret_cast<__m512bh>(_mm512_permutexvar_epi16(_mm512_srli_epi16(w, 4), bf16Codes));
            for (int m = 0; m < MR; ++m) {
              const uint16_t* xr = j.xBf16 + m * K + at;
              e[m] = _mm512_dpbf16_ps(e[m], even, reinterpret_cast<__m512bh>(_mm512_loadu_si512(xr)));
              o[m] = _mm512_dpbf16_ps(o[m], odd, reinterpret_cast<__m512bh>(_mm512_loadu_si512(xr + 32)));
            }
          };
          for (; k + 128 <= k0 + gs; k += 128) {
            pairs(k, a0, a1);
            if constexpr (wide)
              pairs(k + 64, a2, a3);
            else
              pairs(k + 64, a0, a1);
          }
          if (gs == 64) {
            // One step per group: the odd products go onto the even ones' sums, which saves the
            // adds of a second set of sums (a fifth of the work of a group).
            pairs(k, a0, a0);
            for (int m = 0; m < MR; ++m) sum[m] = a0[m];
            return scaleInto(g, sum, tot);
          }
          if (k < k0 + gs) pairs(k, a0, a1);
          k = k0 + gs;
        }
#endif
        for (; k + 64 <= k0 + gs; k += 64) {
          step(k, a0, a1);
          if constexpr (wide)
            step(k + 32, a2, a3);
          else
            step(k + 32, a0, a1);
        }
        if (k < k0 + gs) step(k, a0, a1);
        for (int m = 0; m < MR; ++m)
          sum[m] = wide ? _mm512_add_ps(_mm512_add_ps(a0[m], a1[m]), _mm512_add_ps(a2[m], a3[m]))
                        : _mm512_add_ps(a0[m], a1[m]);
      }
      scaleInto(g, sum, tot);
    };
    __m512 t0[MR], t1[MR], t2[MR], t3[MR];
    for (int m = 0; m < MR; ++m) t0[m] = t1[m] = t2[m] = t3[m] = _mm512_setzero_ps();
    // Fetches the codes kAhead past those of groups [g0, g1), once per line: fetching them per
    // group cost a fifth of a row's time where the row was in cache (4-bit codes as bf16 pairs).
    auto ahead = [&](int64_t g0, int64_t g1) SV_INLINE {
      for (int64_t at = g0 * gs * BITS / 8; at < g1 * gs * BITS / 8; at += 64)
        _mm_prefetch(reinterpret_cast<const char*>(row) + at + kAhead, _MM_HINT_T0);
    };
    int64_t g = 0;
    if constexpr (totals == 4)
      for (; g + 4 <= groups; g += 4) {
        ahead(g, g + 4);
        group(g, t0);
        group(g + 1, t1);
        group(g + 2, t2);
        group(g + 3, t3);
      }
    if constexpr (totals >= 2)
      for (; g + 2 <= groups; g += 2) {
        ahead(g, g + 2);
        group(g, t0);
        group(g + 1, t1);
      }
    for (; g < groups; ++g) {
      ahead(g, g + 1);
      group(g, t0);
    }
    for (int m = 0; m < MR; ++m) {
      float r = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(t0[m], t1[m]), _mm512_add_ps(t2[m], t3[m])));
      if constexpr (V == CodeKind::Integer) r += dot(biasRow.data(), j.xsum + m * groups, groups);
      j.out[m * j.N + n] = r;
    }
  }
}

// Columns [c0, c1) (multiples of 16) of W [K, N] packed along N against MR rows of x.
template <int MR, int BITS, CodeKind V>
void rowsPlain(const RowsJob& j, int64_t c0, int64_t c1) {
  rowsPlainWith<Lanes512, MR, BITS, V>(j, c0, c1,
                                       [](const uint8_t* row, int64_t c) { return codeFloats<V>(codes16<BITS>(row, c)); });
}

// Weight rows [n0, n1) of W [N, K] against MR >= 2 rows of x: each 16 codes (within one group)
// are scaled once (value·scale + bias) and multiplied into every row, so that a row of x costs one
// multiply-add per 16 codes and no sums of its own per group. DOT: bf16 x meets the scaled codes
// as bf16 pairs, 32 products per instruction (the scaled codes rounded to bf16, as the many-row
// product's tiles are); otherwise x is float32.
template <int MR, int BITS, CodeKind V, bool DOT>
void rowsScaled(const RowsJob& j, int64_t n0, int64_t n1) {
  const int64_t K = j.K, gs = j.q.groupSize, groups = K / gs, rowBytes = K * BITS / 8;
  const int shift = std::countr_zero(static_cast<uint64_t>(gs));  // group sizes are powers of two
  constexpr int chains = MR == 2 ? 4 : MR <= 4 ? 2 : 1;
  // Every weight row reads all rows of x: from four rows of float32 x on, K is taken a slice at a
  // time (16 KiB of x, which stays in the first-level cache across the task's weight rows) and each
  // slice's sums are added to the result; eight rows of x read whole went at the second-level
  // cache's rate. bf16 x is read whole: with slices its weight rows streamed from memory at under
  // half the rate (one thread, K = 4096: 2.2 against 5.6 GB/s at four rows, 1.8 against 3.9 at eight).
  const int64_t unit = std::max<int64_t>(128, gs);  // slices hold whole groups
  const int64_t slice = MR >= 4 && !DOT ? std::min(K, std::max(unit, 16384 / (MR * 4) / unit * unit)) : K;
  thread_local std::vector<float> scaleRow, biasRow;
  scaleRow.resize(static_cast<size_t>(groups));
  biasRow.resize(static_cast<size_t>(groups));
  for (int64_t k0 = 0; k0 < K; k0 += slice)
  for (int64_t n = n0; n < n1; ++n) {
    const int64_t k1 = std::min(K, k0 + slice);
    const auto* row = reinterpret_cast<const uint8_t*>(j.packed) + n * rowBytes;
    groupScales(j, n * groups + k0 / gs, (k1 - k0) / gs, scaleRow.data(), biasRow.data());
    auto scaled = [&](__m512i codes, int64_t k) SV_INLINE {
      const int64_t g = (k - k0) >> shift;
      const __m512 v = codeFloats<V>(codes), s = _mm512_set1_ps(scaleRow[static_cast<size_t>(g)]);
      if constexpr (V == CodeKind::Integer)
        return _mm512_fmadd_ps(v, s, _mm512_set1_ps(biasRow[static_cast<size_t>(g)]));
      else
        return _mm512_mul_ps(v, s);
    };
    __m512 acc[MR][2 * chains];
    for (int m = 0; m < MR; ++m)
      for (int c = 0; c < 2 * chains; ++c) acc[m][c] = _mm512_setzero_ps();
    // Codes k..k+31 (or, WHOLE false, the last 16 of a K that is an odd multiple of 16) into chain
    // C (a constant, so that the sums stay in registers).
    auto block = [&](int64_t k, auto C, auto WHOLE) SV_INLINE {
      constexpr int c = decltype(C)::value;
      constexpr bool whole = decltype(WHOLE)::value;
      __m512 v0, v1 = _mm512_setzero_ps();
      // The bf16 dot products leave the weight's reads too few instructions to hide behind (the
      // float form, bound by its arithmetic, neither gains nor loses by it).
      _mm_prefetch(reinterpret_cast<const char*>(row) + k * BITS / 8 + kAhead, _MM_HINT_T0);
      if constexpr (whole) {
        __m512i c0, c1;
        codes32<BITS>(row, k, c0, c1);
        v0 = scaled(c0, k);
        v1 = scaled(c1, k + 16);
      } else {
        v0 = scaled(codes16<BITS>(row, k), k);
      }
#if defined(__AVX512BF16__)
      if constexpr (DOT) {
        const __m512bh w = _mm512_cvtne2ps_pbh(v1, v0);
        for (int m = 0; m < MR; ++m) {
          const uint16_t* xr = j.xBf16 + m * K + k;
          const __m512i xv = whole ? _mm512_loadu_si512(xr) : _mm512_maskz_loadu_epi16(0xFFFF, xr);
          acc[m][c] = _mm512_dpbf16_ps(acc[m][c], w, reinterpret_cast<__m512bh>(xv));
        }
        return;
      }
#endif
      for (int m = 0; m < MR; ++m) {
        acc[m][2 * c] = _mm512_fmadd_ps(v0, _mm512_loadu_ps(j.x + m * K + k), acc[m][2 * c]);
        if constexpr (whole)
          acc[m][2 * c + 1] = _mm512_fmadd_ps(v1, _mm512_loadu_ps(j.x + m * K + k + 16), acc[m][2 * c + 1]);
      }
    };
    using Zero = std::integral_constant<int, 0>;
    using Whole = std::true_type;
    int64_t k = k0;
    for (; k + chains * 32 <= k1; k += chains * 32)
      unrolled<chains>([&](auto c) SV_INLINE { block(k + c * 32, c, Whole{}); });
    for (; k + 32 <= k1; k += 32) block(k, Zero{}, Whole{});
    if (k < k1) block(k, Zero{}, std::false_type{});
    for (int m = 0; m < MR; ++m) {
      __m512 t = acc[m][0];
      for (int c = 1; c < 2 * chains; ++c) t = _mm512_add_ps(t, acc[m][c]);
      float& r = j.out[m * j.N + n];
      r = k0 == 0 ? _mm512_reduce_add_ps(t) : r + _mm512_reduce_add_ps(t);
    }
  }
}

template <int MR, int BITS, CodeKind V>
void runRows(const RowsJob& j, bool transpose, bool split) {
  if (transpose) {
    // At least 16 weight rows (some KiB of codes) per chunk.
    parallelFor(j.N, 16, [&](int64_t n0, int64_t n1) {
      if constexpr (MR >= 2) {
        if (j.xBf16) return rowsScaled<MR, BITS, V, true>(j, n0, n1);
        return rowsScaled<MR, BITS, V, false>(j, n0, n1);
      } else {
        if constexpr (BITS == 4 && V == CodeKind::Integer) {
          if (j.xBf16) return rowsTransposed<MR, BITS, V, Layout::Bf16Pairs>(j, n0, n1);
        }
        if constexpr (BITS == 4 && V != CodeKind::E4M3) {
          if (split) return rowsTransposed<MR, BITS, V, Layout::SplitNibbles>(j, n0, n1);
        }
        rowsTransposed<MR, BITS, V, Layout::Codes>(j, n0, n1);
      }
    });
  } else {
    parallelFor(j.N / 16, 8, [&](int64_t b0, int64_t b1) { rowsPlain<MR, BITS, V>(j, b0 * 16, b1 * 16); });
  }
}

template <int MR>
void runFormat(const RowsJob& j, bool transpose, bool split) {
  switch (j.q.mode) {
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Nvfp4:
      return runRows<MR, 4, CodeKind::E2M1>(j, transpose, split);
    case QuantizationMode::Mxfp8:
      return runRows<MR, 8, CodeKind::E4M3>(j, transpose, split);
    case QuantizationMode::Affine:
      break;
  }
  switch (j.q.bits) {
    case 2:
      return runRows<MR, 2, CodeKind::Integer>(j, transpose, split);
    case 3:
      return runRows<MR, 3, CodeKind::Integer>(j, transpose, split);
    case 4:
      return runRows<MR, 4, CodeKind::Integer>(j, transpose, split);
    case 5:
      return runRows<MR, 5, CodeKind::Integer>(j, transpose, split);
    case 6:
      return runRows<MR, 6, CodeKind::Integer>(j, transpose, split);
    default:
      return runRows<MR, 8, CodeKind::Integer>(j, transpose, split);
  }
}

}  // namespace

bool haveFewRowProduct() { return true; }

void fewRowProduct(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                   const uint32_t* packed, const void* scales, const void* biases, void* out) {
  // One row: the layouts above; more rows: codes scaled first, meeting bf16 x as it is where the
  // processor has bf16 dot products.
#if defined(__AVX512BF16__)
  const bool bf16Dot = transpose && M >= 2 && dtype == Dtype::BFloat16;
  const bool pairs = transpose && M == 1 && dtype == Dtype::BFloat16 && q.mode == QuantizationMode::Affine &&
                     q.bits == 4 && q.groupSize % 64 == 0;
#else
  const bool bf16Dot = false, pairs = false;
#endif
  const bool split = !pairs && transpose && M == 1 && codeBits(q) == 4 && q.groupSize >= 32;
  // What the tasks share is prepared on the calling thread while the others wait, in vectors and
  // into buffers it keeps at a line (scalar loops and fresh vectors cost about a microsecond per
  // row of x).
  thread_local std::vector<float> xfStore, xsumStore, resultStore;
  thread_local std::vector<uint16_t> pairedStore, bf16Store;
  float* const xf = alignedRoom(xfStore, static_cast<size_t>(M * K));
  toFloats(dtype, x, M * K, xf);
  if (split) {
    // Within each 32 codes, even elements first, then odd ones: the order nibbles come out of a byte.
    const __m512i evens = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
    for (float* p = xf; p < xf + M * K; p += 32) {
      const __m512 a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
      _mm512_storeu_ps(p, _mm512_permutex2var_ps(a, evens, b));
      _mm512_storeu_ps(p + 16, _mm512_permutex2var_ps(a, odds, b));
    }
  }
  float* xsum = nullptr;
  if (transpose && M == 1 && q.mode == QuantizationMode::Affine) {
    // Group sums of x for the one-row bias term (a group's elements in any order: reordering within
    // 32 keeps every group whole).
    const int64_t groups = K / q.groupSize;
    xsum = alignedRoom(xsumStore, static_cast<size_t>(M * groups));
    for (int64_t m = 0; m < M; ++m)
      for (int64_t g = 0; g < groups; ++g) {
        const float* from = xf + m * K + g * q.groupSize;
        __m512 acc = _mm512_setzero_ps();
        for (int64_t k = 0; k < q.groupSize; k += 16)
          acc = _mm512_add_ps(acc, _mm512_maskz_loadu_ps(tailMask(q.groupSize - k), from + k));
        xsum[m * groups + g] = _mm512_reduce_add_ps(acc);
      }
  }
  float* const result = alignedRoom(resultStore, static_cast<size_t>(M * N));
  RowsJob j;
  j.q = q;
  j.dtype = dtype;
  j.N = N;
  j.K = K;
  j.x = xf;
  if (pairs) {
    // Within each 64 elements, the even ones first, then the odd ones: the low and high halves of
    // the 32 pairs.
    const auto* xb = static_cast<const uint32_t*>(x);
    uint16_t* const paired = alignedRoom(pairedStore, static_cast<size_t>(M * K));
    j.xBf16 = paired;
    for (int64_t i = 0; i < M * K; i += 64) {
      const __m512i a = _mm512_loadu_si512(xb + i / 2), b = _mm512_loadu_si512(xb + i / 2 + 16);
      auto* to = reinterpret_cast<__m256i*>(paired + i);
      _mm256_storeu_si256(to, _mm512_cvtepi32_epi16(a));
      _mm256_storeu_si256(to + 1, _mm512_cvtepi32_epi16(b));
      _mm256_storeu_si256(to + 2, _mm512_cvtepi32_epi16(_mm512_srli_epi32(a, 16)));
      _mm256_storeu_si256(to + 3, _mm512_cvtepi32_epi16(_mm512_srli_epi32(b, 16)));
    }
  }
  if (bf16Dot) {
    // bf16 x as it is, copied to a line where it lies elsewhere.
    j.xBf16 = static_cast<const uint16_t*>(x);
    if (reinterpret_cast<uintptr_t>(x) % 64 != 0) {
      uint16_t* const copy = alignedRoom(bf16Store, static_cast<size_t>(M * K));
      std::memcpy(copy, x, static_cast<size_t>(M * K) * 2);
      j.xBf16 = copy;
    }
  }
  j.xsum = xsum;
  j.packed = packed;
  j.scales = scales;
  j.biases = biases;
  j.out = result;
  // Every row of x in one pass over the weight.
  withRowCount(M, [&]<int MR>() { runFormat<MR>(j, transpose, split); });
  fromFloats(dtype, j.out, M * N, out);
}

#elif defined(TENSOR_BACKEND_CODE_DECODER_256)
namespace {

// The AVX2 form. Codes meet x 32 at a time as four vectors of 8; 4-bit codes as the low and high
// nibbles of 16 bytes (the even and then the odd codes of each 32, x being stored in that order),
// the others in their own order. One row of x keeps a group's products in four sums and adds them
// scaled once per group (the bias through x's group sums); more rows scale the codes once
// (value·scale + bias) and multiply that into every row, which needs no per-row sums and leaves
// registers for up to eight rows (AVX2 has 16).

// Codes k..k+31 of a weight row as floats; a group of 16 (nvfp4) holds v[0], v[2] (split nibbles)
// or v[0], v[1] (codes in order), so every vector lies within one group.
template <int BITS, CodeKind V, bool SPLIT>
inline void codeVectors(const uint8_t* row, int64_t k, __m256 (&v)[4]) {
  if constexpr (SPLIT) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 2));
    const __m128i lo = _mm_and_si128(b, _mm_set1_epi8(15)), hi = _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(15));
    v[0] = codeFloats8<V>(_mm256_cvtepu8_epi32(lo));
    v[1] = codeFloats8<V>(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)));
    v[2] = codeFloats8<V>(_mm256_cvtepu8_epi32(hi));
    v[3] = codeFloats8<V>(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)));
  } else {
    for (int i = 0; i < 4; ++i) v[i] = codeFloats8<V>(codes8<BITS>(row, k + 8 * i));
  }
}

// Which of the four vectors of 32 codes belong to the second group of 16 (nvfp4).
template <bool SPLIT>
constexpr bool secondHalf(int i) {
  return SPLIT ? (i & 1) != 0 : i >= 2;
}

inline float sum8(__m256 a) { return Lanes256::sum(a); }

// Weight rows [n0, n1) of W [N, K] against MR rows of x.
template <int MR, int BITS, CodeKind V, bool SPLIT>
void rowsTransposed(const RowsJob& j, int64_t n0, int64_t n1) {
  const int64_t K = j.K, gs = j.q.groupSize, groups = K / gs, rowBytes = K * BITS / 8;
  // Whole chunks of 32 codes; a K that is an odd multiple of 16 (groups of 16) ends in 16 codes
  // in their own order.
  const int64_t whole = K / 32 * 32;
  const int shift = std::countr_zero(static_cast<uint64_t>(gs));  // group sizes are powers of two
  constexpr bool sums = MR == 1;
  // Accumulators per row of x when the codes are scaled first: eight chains in all.
  constexpr int chains = MR == 1 ? 4 : MR == 2 ? 4 : MR <= 4 ? 2 : 1;
  thread_local std::vector<float> scaleRow, biasRow;
  scaleRow.resize(static_cast<size_t>(groups));
  biasRow.resize(static_cast<size_t>(groups));
  const float* x = j.x;
  for (int64_t n = n0; n < n1; ++n) {
    const auto* row = reinterpret_cast<const uint8_t*>(j.packed) + n * rowBytes;
    groupScales(j, n * groups, groups, scaleRow.data(), biasRow.data());
    const float* sc = scaleRow.data();
    const float* bi = biasRow.data();
    float r[MR];
    if constexpr (sums) {
      if (gs >= 32) {
        // One row: Σ_g scale_g·Σ codes·x, two running totals across groups.
        __m256 tot[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
        for (int64_t g = 0; g < groups; ++g) {
          __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
          for (int64_t k = g * gs; k < (g + 1) * gs; k += 32) {
            _mm_prefetch(reinterpret_cast<const char*>(row) + k * BITS / 8 + kAhead, _MM_HINT_T0);
            __m256 v[4];
            codeVectors<BITS, V, SPLIT>(row, k, v);
            for (int i = 0; i < 4; ++i) a[i] = _mm256_fmadd_ps(v[i], _mm256_loadu_ps(x + k + 8 * i), a[i]);
          }
          const __m256 sum = _mm256_add_ps(_mm256_add_ps(a[0], a[1]), _mm256_add_ps(a[2], a[3]));
          tot[g & 1] = _mm256_fmadd_ps(sum, _mm256_set1_ps(sc[g]), tot[g & 1]);
        }
        r[0] = sum8(_mm256_add_ps(tot[0], tot[1]));
        if constexpr (V == CodeKind::Integer) {
          float b = 0.0f;
          for (int64_t g = 0; g < groups; ++g) b += bi[g] * j.xsum[g];
          r[0] += b;
        }
        j.out[n] = r[0];
        continue;
      }
    }
    // Codes scaled first: w = value·scale (+ bias), then w·x into every row's accumulators.
    __m256 acc[MR][chains];
    for (int m = 0; m < MR; ++m)
      for (int c = 0; c < chains; ++c) acc[m][c] = _mm256_setzero_ps();
    auto weights = [&](const __m256 (&v)[4], int64_t gA, int64_t gB, __m256 (&w)[4]) SV_INLINE {
      for (int i = 0; i < 4; ++i) {
        const int64_t g = secondHalf<SPLIT>(i) ? gB : gA;
        const __m256 s = _mm256_set1_ps(sc[g]);
        if constexpr (V == CodeKind::Integer)
          w[i] = _mm256_fmadd_ps(v[i], s, _mm256_set1_ps(bi[g]));
        else
          w[i] = _mm256_mul_ps(v[i], s);
      }
    };
    for (int64_t k = 0; k < whole; k += 32) {
      _mm_prefetch(reinterpret_cast<const char*>(row) + k * BITS / 8 + kAhead, _MM_HINT_T0);
      __m256 v[4], w[4];
      codeVectors<BITS, V, SPLIT>(row, k, v);
      const int64_t gA = k >> shift, gB = (k + 16) >> shift;
      weights(v, gA, gB, w);
      for (int i = 0; i < 4; ++i)
        for (int m = 0; m < MR; ++m) {
          __m256& a = acc[m][i % chains];
          a = _mm256_fmadd_ps(w[i], _mm256_loadu_ps(x + m * K + k + 8 * i), a);
        }
    }
    if (whole < K) {
      // The last 16 codes, in their own order (x is not reordered there).
      const int64_t k = whole, g = k >> shift;
      const __m256 s = _mm256_set1_ps(sc[g]);
      for (int i = 0; i < 2; ++i) {
        const __m256 v = codeFloats8<V>(codes8<BITS>(row, k + 8 * i));
        const __m256 w = V == CodeKind::Integer ? _mm256_fmadd_ps(v, s, _mm256_set1_ps(bi[g])) : _mm256_mul_ps(v, s);
        for (int m = 0; m < MR; ++m) {
          __m256& a = acc[m][i % chains];
          a = _mm256_fmadd_ps(w, _mm256_loadu_ps(x + m * K + k + 8 * i), a);
        }
      }
    }
    for (int m = 0; m < MR; ++m) {
      __m256 t = acc[m][0];
      for (int c = 1; c < chains; ++c) t = _mm256_add_ps(t, acc[m][c]);
      j.out[m * j.N + n] = sum8(t);
    }
  }
}

// Columns [c0, c1) (multiples of 8) of W [K, N] packed along N against MR rows of x.
template <int MR, int BITS, CodeKind V>
void rowsPlain(const RowsJob& j, int64_t c0, int64_t c1) {
  rowsPlainWith<Lanes256, MR, BITS, V>(j, c0, c1,
                                       [](const uint8_t* row, int64_t c) { return codeFloats8<V>(codes8<BITS>(row, c)); });
}

template <int MR>
void runRows(const RowsJob& j, bool transpose) {
  withCodeFormat(j.q, [&]<int BITS, CodeKind V>() {
    if (transpose) {
      // At least 16 weight rows (some KiB of codes) per chunk.
      parallelFor(j.N, 16, [&](int64_t n0, int64_t n1) {
        if constexpr (BITS == 4)
          rowsTransposed<MR, BITS, V, true>(j, n0, n1);
        else
          rowsTransposed<MR, BITS, V, false>(j, n0, n1);
      });
    } else {
      parallelFor(j.N / 8, 16, [&](int64_t b0, int64_t b1) { rowsPlain<MR, BITS, V>(j, b0 * 8, b1 * 8); });
    }
  });
}

// Within each 32 elements of each row, the even ones and then the odd ones.
void splitEvenOdd(float* p, int64_t rows, int64_t K) {
  auto evens = [](__m256 a, __m256 b) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
  };
  auto odds = [](__m256 a, __m256 b) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
  };
  for (int64_t r = 0; r < rows; ++r)
    for (float* q = p + r * K; q + 32 <= p + (r + 1) * K; q += 32) {
      const __m256 a = _mm256_loadu_ps(q), b = _mm256_loadu_ps(q + 8), c = _mm256_loadu_ps(q + 16),
                   d = _mm256_loadu_ps(q + 24);
      _mm256_storeu_ps(q, evens(a, b));
      _mm256_storeu_ps(q + 8, evens(c, d));
      _mm256_storeu_ps(q + 16, odds(a, b));
      _mm256_storeu_ps(q + 24, odds(c, d));
    }
}

}  // namespace

bool haveFewRowProduct() { return true; }

void fewRowProduct(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                   const uint32_t* packed, const void* scales, const void* biases, void* out) {
  // What the tasks share is prepared on the calling thread into buffers it keeps, each at a line.
  thread_local std::vector<float> xfStore, xsumStore, resultStore;
  float* const xf = alignedRoom(xfStore, static_cast<size_t>(M * K));
  toFloats(dtype, x, M * K, xf);
  if (transpose && codeBits(q) == 4) splitEvenOdd(xf, M, K);
  float* xsum = nullptr;
  if (transpose && M == 1 && q.mode == QuantizationMode::Affine) {
    // x's group sums for the one-row form's bias term (order within a group does not matter).
    const int64_t groups = K / q.groupSize;
    xsum = alignedRoom(xsumStore, static_cast<size_t>(groups));
    for (int64_t g = 0; g < groups; ++g) {
      __m256 acc = _mm256_setzero_ps();
      for (int64_t k = g * q.groupSize; k < (g + 1) * q.groupSize; k += 8)
        acc = _mm256_add_ps(acc, _mm256_loadu_ps(xf + k));
      xsum[g] = sum8(acc);
    }
  }
  float* const result = alignedRoom(resultStore, static_cast<size_t>(M * N));
  const RowsJob j{.q = q, .dtype = dtype, .N = N, .K = K, .x = xf, .xsum = xsum, .packed = packed,
                  .scales = scales, .biases = biases, .out = result};
  withRowCount(M, [&]<int MR>() { runRows<MR>(j, transpose); });
  fromFloats(dtype, result, M * N, out);
}

#else

bool haveFewRowProduct() { return false; }

void fewRowProduct(const QuantSpec&, Dtype, bool, int64_t, int64_t, int64_t, const void*, const uint32_t*, const void*,
                   const void*, void*) {}

#endif

}  // namespace tensor::backend::SV_LEVEL::detail
