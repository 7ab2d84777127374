// Products of one or a few rows of x with affine 8- and 4-bit weights (x.Wᵀ) in integer lanes.
// Each row of x is rounded once per call, per group of the weight's size, to symmetric int8
// (s = max|x|/127, q = round(x/s)); the unsigned codes c meet q in integer multiply-adds summed
// per group in int32, and per weight row
//   out = Σ_g s_g·(scale_g·Σ c·q + bias_g·Σ q),
// the dequantized weight (scale·c + bias) times the rounded x, up to float32 rounding (the bound
// this gives against x itself is stated in Kernels.h). The multiply-adds take a few instructions
// per 32 or 64 codes where widening codes to floats takes three per 8, which is what bounds the
// float form (QuantizedRows.cpp) on AVX2.
#include "Tensor/Backend/IntegerRows.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <vector>

#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/QuantizedRows.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL::detail {

namespace {

#if defined(__AVX512F__) && defined(__AVX512BW__)
// 64 bytes of codes a step; int32 lane i sums the products of bytes 4i..4i+3.
struct IntLanes {
  using I = __m512i;
  using L = Lanes512;
  static constexpr int kBytes = 64;
  static constexpr int kMaxRows = 8;  // rows of x whose sums stay in registers
#if defined(__AVX512VNNI__)
  static constexpr bool kVnni = true;
#else
  static constexpr bool kVnni = false;
#endif
  static I load(const void* p) { return _mm512_loadu_si512(p); }
  static I zero() { return _mm512_setzero_si512(); }
  static I low(I v) { return _mm512_and_si512(v, _mm512_set1_epi8(15)); }
  static I high(I v) { return _mm512_and_si512(_mm512_srli_epi16(v, 4), _mm512_set1_epi8(15)); }
  // acc + the products u·s (u unsigned, s signed bytes) summed four to a lane. Without VNNI,
  // vpmaddubsw first adds pairs of products in int16, which must not overflow.
  static I dot(I acc, I u, I s) {
#if defined(__AVX512VNNI__)
    return _mm512_dpbusd_epi32(acc, u, s);
#else
    return _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_maddubs_epi16(u, s), _mm512_set1_epi16(1)));
#endif
  }
  // The same for two pairs of operands whose int16 pair sums may be added (4-bit codes: 4·15·127).
  static I dot2(I acc, I u1, I s1, I u2, I s2) {
#if defined(__AVX512VNNI__)
    return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(acc, u1, s1), u2, s2);
#else
    const I pairs = _mm512_add_epi16(_mm512_maddubs_epi16(u1, s1), _mm512_maddubs_epi16(u2, s2));
    return _mm512_add_epi32(acc, _mm512_madd_epi16(pairs, _mm512_set1_epi16(1)));
#endif
  }
  // 8-bit codes (see codes8 below the two forms).
  struct Codes8 {
    I u;
    __mmask64 negative;
  };
  static constexpr int kOffset8 = kVnni ? 0 : 128;
  static Codes8 codes8(I c) {
    if constexpr (kVnni) return {c, 0};
    const I d = _mm512_xor_si512(c, _mm512_set1_epi8(-128));
    return {_mm512_abs_epi8(d), _mm512_movepi8_mask(d)};
  }
  static I signed8(const Codes8& c, I q) {
    if constexpr (kVnni) return q;
    return _mm512_mask_sub_epi8(q, c.negative, _mm512_setzero_si512(), q);
  }
  static L::F toFloat(I a) { return _mm512_cvtepi32_ps(a); }
  // Lane i takes entry i·groups/16 of p (1, 2 or 4 groups to a step).
  static I expandIndex(int groups) {
    return _mm512_srli_epi32(
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(groups)),
        4);
  }
  static L::F expand(const float* p, I index) { return _mm512_permutexvar_ps(index, _mm512_loadu_ps(p)); }
};
#else
// 32 bytes of codes a step; int32 lane i sums the products of bytes 4i..4i+3. AVX2 has no
// integer dot product that sums in int32 (AVX-VNNI is not on every AVX2 processor).
struct IntLanes {
  using I = __m256i;
  using L = Lanes256;
  static constexpr int kBytes = 32;
  static constexpr int kMaxRows = 4;  // 16 registers: a sum and a total per row, the codes, constants
  static constexpr bool kVnni = false;
  static I load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static I zero() { return _mm256_setzero_si256(); }
  static I low(I v) { return _mm256_and_si256(v, _mm256_set1_epi8(15)); }
  static I high(I v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(15)); }
  static I dot(I acc, I u, I s) {
    return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1)));
  }
  static I dot2(I acc, I u1, I s1, I u2, I s2) {
    const I pairs = _mm256_add_epi16(_mm256_maddubs_epi16(u1, s1), _mm256_maddubs_epi16(u2, s2));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
  }
  struct Codes8 {
    I u, d;
  };
  static constexpr int kOffset8 = 128;
  static Codes8 codes8(I c) {
    const I d = _mm256_xor_si256(c, _mm256_set1_epi8(-128));
    return {_mm256_abs_epi8(d), d};
  }
  static I signed8(const Codes8& c, I q) { return _mm256_sign_epi8(q, c.d); }
  static L::F toFloat(I a) { return _mm256_cvtepi32_ps(a); }
  static I expandIndex(int groups) {
    return _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(groups)), 3);
  }
  static L::F expand(const float* p, I index) { return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), index); }
};
#endif
// 8-bit codes: with VNNI the products are summed in int32 and the codes are the unsigned operand
// as they are. vpmaddubsw adds each pair of products in int16, which 2·255·127 overflows: the
// codes are taken less 128 (−128..127), their magnitudes (0..128) become the unsigned operand and
// their signs move onto q (±127, so −q fits), a pair is at most 2·128·127 < 2^15, and
// Σ c·q = Σ (c − 128)·q + 128·Σ q, the last term going with the bias (kOffset8).

using L = IntLanes::L;
using I = IntLanes::I;

// Rows of x rounded to int8 and the weight, for every task. q: each row `stride` bytes (steps of
// the level's codes, zeros past K; 4-bit: in each step its even codes, then its odd ones, as the
// low and high nibbles of the step's bytes hold them). xs: each row's activation scale per group,
// `scaleStride` floats a row, zeros past the last group (the lanes of a partial step read them).
// sums: s·Σq per group.
struct IntJob {
  int64_t M = 0, N = 0, K = 0, groups = 0, steps = 0;
  Dtype dtype = Dtype::Float32;
  const int8_t* q = nullptr;
  int64_t stride = 0;
  const float* xs = nullptr;
  int64_t scaleStride = 0;
  const float* sums = nullptr;
  const uint32_t* packed = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  float* out = nullptr;
};

// How a step of codes meets the groups: a unit is one group (of one or more steps) or one step (of
// two or four groups); a unit's sums are scaled once.
template <int BITS, int GS>
struct Units {
  static constexpr int64_t kCodes = IntLanes::kBytes * 8 / BITS;  // codes a step
  static constexpr int kSteps = GS >= kCodes ? static_cast<int>(GS / kCodes) : 1;
  static constexpr int kGroups = GS >= kCodes ? 1 : static_cast<int>(kCodes / GS);
};

// Σ_g bias_g·sums_g.
float biasTerm(const float* bias, const float* sums, int64_t groups) {
  L::F acc = L::zero();
  int64_t g = 0;
  for (; g + L::count <= groups; g += L::count) acc = L::fma(L::load(bias + g), L::load(sums + g), acc);
  if (g < groups) acc = L::fma(L::load(bias + g, groups - g), L::load(sums + g, groups - g), acc);
  return L::sum(acc);
}

// Units [u0, u1) of weight row n (its codes at `row`, its scales and biases as floats) against rows
// m0..m0+MR-1 of x, added into out (set, with the bias term, for the first units).
template <int BITS, int GS, int MR>
void rowBlock(const IntJob& j, const uint8_t* row, const float* scale, const float* bias, int64_t n, int64_t m0,
              int64_t u0, int64_t u1) {
  using U = Units<BITS, GS>;
  const I index = IntLanes::expandIndex(U::kGroups);
  const int8_t* q[MR];
  const float* xs[MR];
  for (int m = 0; m < MR; ++m) {
    q[m] = j.q + (m0 + m) * j.stride;
    xs[m] = j.xs + (m0 + m) * j.scaleStride;
  }
  // A unit's scales: one group's, or each lane its group's.
  auto scales = [&](const float* p, int64_t u) SV_INLINE {
    if constexpr (U::kGroups == 1)
      return L::set(p[u]);
    else
      return IntLanes::expand(p + u * U::kGroups, index);
  };
  // One unit's integer sums, scaled by weight scale × activation scale, into t.
  auto unit = [&](int64_t u, L::F(&t)[MR]) SV_INLINE {
    I acc[MR];
    for (int m = 0; m < MR; ++m) acc[m] = IntLanes::zero();
    unrolled<U::kSteps>([&](auto i) SV_INLINE {
      const int64_t s = u * U::kSteps + decltype(i)::value;
      const I c = IntLanes::load(row + s * IntLanes::kBytes);
      if constexpr (BITS == 8) {
        const IntLanes::Codes8 k = IntLanes::codes8(c);
        for (int m = 0; m < MR; ++m)
          acc[m] = IntLanes::dot(acc[m], k.u, IntLanes::signed8(k, IntLanes::load(q[m] + s * IntLanes::kBytes)));
      } else {
        const I lo = IntLanes::low(c), hi = IntLanes::high(c);
        for (int m = 0; m < MR; ++m) {
          const int8_t* qs = q[m] + s * 2 * IntLanes::kBytes;
          acc[m] = IntLanes::dot2(acc[m], lo, IntLanes::load(qs), hi, IntLanes::load(qs + IntLanes::kBytes));
        }
      }
    });
    // (sums · weight scale) · activation scale: the activation scales are broadcast from memory,
    // where the scale product first would cost a multiply and a broadcast per row.
    const L::F w = scales(scale, u);
    for (int m = 0; m < MR; ++m) t[m] = L::fma(L::mul(IntLanes::toFloat(acc[m]), w), scales(xs[m], u), t[m]);
  };
  // One row of x has one chain of totals per unit: two, so that they do not wait on each other.
  L::F t0[MR], t1[MR];
  for (int m = 0; m < MR; ++m) t0[m] = t1[m] = L::zero();
  int64_t u = u0;
  for (; u + 2 <= u1; u += 2) {
    unit(u, t0);
    if constexpr (MR == 1)
      unit(u + 1, t1);
    else
      unit(u + 1, t0);
  }
  if (u < u1) unit(u, t0);
  for (int m = 0; m < MR; ++m) {
    float& r = j.out[(m0 + m) * j.N + n];
    const float part = L::sum(L::add(t0[m], t1[m]));
    r = u0 == 0 ? part + biasTerm(bias, j.sums + (m0 + m) * j.groups, j.groups) : r + part;
  }
}

// Weight rows [n0, n1) against every row of x.
template <int BITS, int GS>
void integerRows(const IntJob& j, int64_t n0, int64_t n1) {
  using U = Units<BITS, GS>;
  const int64_t rowBytes = j.K * BITS / 8, stepBytes = j.steps * IntLanes::kBytes, units = j.steps / U::kSteps;
  const size_t es = elementSize(j.dtype);
  // Every weight row reads every row of q: K is taken a slice at a time (16 KiB of q, which stays
  // in the first-level cache across the task's weight rows), each slice's sums added to the result.
  const int64_t unitCodes = U::kSteps * U::kCodes;
  const int64_t slice = std::max<int64_t>(1, 16384 / (j.M * unitCodes));
  // Scales and biases as floats, zeros past the last group for the lanes a partial step reads.
  thread_local std::vector<float> scale, bias;
  thread_local std::vector<uint8_t> padded;
  scale.assign(static_cast<size_t>(units * U::kGroups + L::count), 0.0f);
  bias.resize(static_cast<size_t>(j.groups));
  // A K that ends inside a step: the row is copied beside zeros (which meet zeros in q).
  if (stepBytes != rowBytes) padded.assign(static_cast<size_t>(stepBytes), 0);
  for (int64_t u0 = 0; u0 < units; u0 += slice) {
    const int64_t u1 = std::min(units, u0 + slice);
    for (int64_t n = n0; n < n1; ++n) {
      const uint8_t* row = reinterpret_cast<const uint8_t*>(j.packed) + n * rowBytes;
      if (stepBytes != rowBytes) {
        std::memcpy(padded.data(), row, static_cast<size_t>(rowBytes));
        row = padded.data();
      }
      const size_t at = static_cast<size_t>(n * j.groups) * es;
      toFloats(j.dtype, static_cast<const char*>(j.scales) + at, j.groups, scale.data());
      if (u0 == 0) {
        if (j.biases)
          toFloats(j.dtype, static_cast<const char*>(j.biases) + at, j.groups, bias.data());
        else
          std::fill(bias.begin(), bias.end(), 0.0f);
        if constexpr (BITS == 8 && IntLanes::kOffset8 != 0)
          for (int64_t g = 0; g < j.groups; ++g)
            bias[static_cast<size_t>(g)] += IntLanes::kOffset8 * scale[static_cast<size_t>(g)];
      }
      for (int64_t m0 = 0; m0 < j.M; m0 += IntLanes::kMaxRows)
        withRowCount(std::min<int64_t>(IntLanes::kMaxRows, j.M - m0), [&]<int MR>() {
          if constexpr (MR <= IntLanes::kMaxRows)
            rowBlock<BITS, GS, MR>(j, row, scale.data(), bias.data(), n, m0, u0, u1);
        });
    }
  }
}

// Rounds each row of xf [M, K] to int8 per group of gs: q (rows of `stride` bytes, zeros past K),
// the scale s of each group (rows of `scaleStride`) and s·Σq. In AVX2 instructions on every level, so that every level
// rounds alike. False when x holds a value that is not finite.
bool roundRows(const float* xf, int64_t M, int64_t K, int64_t gs, int64_t stride, int8_t* q, float* s,
               int64_t scaleStride, float* sums) {
  const int64_t groups = K / gs;
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t m = 0; m < M; ++m) {
    for (int64_t g = 0; g < groups; ++g) {
      const float* p = xf + m * K + g * gs;
      __m256 largest = _mm256_setzero_ps(), bad = _mm256_setzero_ps();
      for (int64_t k = 0; k < gs; k += 8) {
        const __m256 a = _mm256_and_ps(_mm256_loadu_ps(p + k), magnitude);
        largest = _mm256_max_ps(largest, a);
        bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, _mm256_set1_ps(FLT_MAX), _CMP_NLE_UQ));  // inf or NaN
      }
      if (_mm256_movemask_ps(bad)) return false;
      const float top = Lanes256::largest(largest);
      int8_t* to = q + m * stride + g * gs;
      const size_t at = static_cast<size_t>(m * groups + g);
      float& scale = s[m * scaleStride + g];
      if (top < 0x1p-100f) {
        std::memset(to, 0, static_cast<size_t>(gs));
        scale = sums[at] = 0.0f;
        continue;
      }
      const __m256 inv = _mm256_set1_ps(127.0f / top);
      __m256i total = _mm256_setzero_si256();
      for (int64_t k = 0; k < gs; k += 32) {
        __m256i v[4];
        for (int i = 0; i < 4; ++i) {
          v[i] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(p + k + 8 * i), inv));
          total = _mm256_add_epi32(total, v[i]);
        }
        // The packs work within 128-bit halves; the permute puts the 32 bytes back in order.
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k), _mm256_permutevar8x32_epi32(bytes, order));
      }
      const __m128i t = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
      const int sum = _mm_cvtsi128_si32(t) + _mm_extract_epi32(t, 1) + _mm_extract_epi32(t, 2) + _mm_extract_epi32(t, 3);
      scale = top / 127.0f;
      sums[at] = scale * static_cast<float>(sum);
    }
    std::memset(q + m * stride + K, 0, static_cast<size_t>(stride - K));
  }
  return true;
}

// Within each step of `step` codes, its even codes first, then its odd ones.
void nibbleOrder(const int8_t* from, int8_t* to, int64_t n, int64_t step) {
  const __m256i pick =
      _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (int64_t s0 = 0; s0 < n; s0 += step)
    for (int64_t c = 0; c < step; c += 32) {
      // 32 codes as their 16 even and 16 odd ones, each set in order.
      const __m256i v = _mm256_permute4x64_epi64(
          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + s0 + c)), pick), 0xD8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + s0 + c / 2), _mm256_castsi256_si128(v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + s0 + step / 2 + c / 2), _mm256_extracti128_si256(v, 1));
    }
}

}  // namespace

bool integerRowsFit(const QuantSpec& q, bool transpose) {
  return transpose && q.mode == QuantizationMode::Affine && (q.bits == 8 || q.bits == 4);
}

bool integerRowProduct(const QuantSpec& q, Dtype dtype, int64_t M, int64_t N, int64_t K, const void* x,
                       const uint32_t* packed, const void* scales, const void* biases, void* out) {
  const int64_t gs = q.groupSize, groups = K / gs;
  const int64_t step = IntLanes::kBytes * 8 / q.bits;  // codes a step
  IntJob j;
  j.M = M;
  j.N = N;
  j.K = K;
  j.groups = groups;
  j.steps = (K + step - 1) / step;
  j.stride = j.steps * step;
  j.scaleStride = j.steps * std::max<int64_t>(1, step / gs) + L::count;
  // What the tasks share is prepared on the calling thread into buffers it keeps.
  thread_local std::vector<float> xf, xs, sums, result;
  thread_local std::vector<int8_t> rounded, split;
  xf.resize(static_cast<size_t>(M * K));
  toFloats(dtype, x, M * K, xf.data());
  rounded.resize(static_cast<size_t>(M * j.stride));
  xs.assign(static_cast<size_t>(M * j.scaleStride), 0.0f);
  sums.resize(static_cast<size_t>(M * groups));
  if (!roundRows(xf.data(), M, K, gs, j.stride, rounded.data(), xs.data(), j.scaleStride, sums.data())) return false;
  if (q.bits == 4) {
    split.resize(rounded.size());
    nibbleOrder(rounded.data(), split.data(), M * j.stride, step);
  }
  result.resize(static_cast<size_t>(M * N));
  j.dtype = dtype;
  j.q = q.bits == 4 ? split.data() : rounded.data();
  j.xs = xs.data();
  j.sums = sums.data();
  j.packed = packed;
  j.scales = scales;
  j.biases = biases;
  j.out = result.data();
  // At least 16 weight rows (some KiB of codes) per chunk.
  parallelFor(N, 16, [&](int64_t n0, int64_t n1) {
    auto run = [&]<int BITS>() {
      switch (gs) {
        case 32:
          return integerRows<BITS, 32>(j, n0, n1);
        case 64:
          return integerRows<BITS, 64>(j, n0, n1);
        default:
          return integerRows<BITS, 128>(j, n0, n1);
      }
    };
    if (q.bits == 8)
      run.template operator()<8>();
    else
      run.template operator()<4>();
  });
  fromFloats(dtype, result.data(), M * N, out);
  return true;
}

}  // namespace tensor::backend::SV_LEVEL::detail
