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
  // kOffset8·(the four bytes of q a lane sums) for every lane of every unit of `unitSteps` steps
  // of one row of q: added to a unit's sums of (c − kOffset8)·q, each lane holds Σ c·q exactly.
  static void offsetSums(const int8_t* q, int64_t units, int64_t unitSteps, int32_t* to) {
    for (int64_t u = 0; u < units; ++u) {
      I acc = zero();
      for (int64_t s = u * unitSteps; s < (u + 1) * unitSteps; ++s)
        acc = dot(acc, _mm512_set1_epi8(static_cast<char>(kOffset8)), load(q + s * kBytes));
      _mm512_storeu_si512(to + u * (kBytes / 4), acc);
    }
  }
  // Bytes of q per 8-bit code, and one step of 8-bit codes against the q of one row.
  static constexpr int kQ8 = 1;
  static Codes8 load8(const uint8_t* p) { return codes8(load(p)); }
  static I dot8(I acc, const Codes8& c, const int8_t* q) { return dot(acc, c.u, signed8(c, load(q))); }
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
// 32 bytes of codes a step; int32 lane i sums the products of bytes 4i..4i+3 (8-bit codes: of
// codes 2i, 2i+1, 16+2i and 17+2i). AVX2 has no integer dot product that sums in int32 (AVX-VNNI
// is not on every AVX2 processor).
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
  // The compiler is kept from reassociating a row's sums: it would start every multiply of a unit
  // first and spill their results (16 registers), which cost a fifth of the rate.
  static I inOrder(I v) {
    asm("" : "+x"(v));
    return v;
  }
  static I dot2(I acc, I u1, I s1, I u2, I s2) {
    const I pairs = _mm256_add_epi16(_mm256_maddubs_epi16(u1, s1), _mm256_maddubs_epi16(u2, s2));
    return inOrder(_mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1))));
  }
  // 8-bit codes widened to int16 against q stored as int16: vpmaddwd sums pairs of products in
  // int32 where they cannot overflow, which takes two multiplies per 32 codes and row where the
  // signed bytes of vpmaddubsw take three (the sign moved onto q costs one, on the same ports).
  struct Codes8 {
    I lo, hi;
  };
  static constexpr int kOffset8 = 0;
  static void offsetSums(const int8_t*, int64_t, int64_t, int32_t*) {}
  static constexpr int kQ8 = 2;
  static Codes8 load8(const uint8_t* p) {
    return {_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)))};
  }
  static I dot8(I acc, const Codes8& c, const int8_t* q) {
    acc = inOrder(_mm256_add_epi32(acc, _mm256_madd_epi16(c.lo, load(q))));
    return inOrder(_mm256_add_epi32(acc, _mm256_madd_epi16(c.hi, load(q + 32))));
  }
  static L::F toFloat(I a) { return _mm256_cvtepi32_ps(a); }
  static I expandIndex(int groups) {
    return _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(groups)), 3);
  }
  static L::F expand(const float* p, I index) { return _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), index); }
};
#endif
// 8-bit codes on AVX-512: with VNNI the products are summed in int32 and the codes are the
// unsigned operand as they are. vpmaddubsw adds each pair of products in int16, which 2·255·127
// overflows: the codes are taken less 128 (−128..127), their magnitudes (0..128) become the
// unsigned operand and their signs move onto q (±127, so −q fits), a pair is at most
// 2·128·127 < 2^15, and Σ c·q = Σ (c − 128)·q + 128·Σ q (kOffset8), the last term added to each
// lane's integer sum before it is scaled, so that the lanes hold what the VNNI form's hold:
// folded into the bias in floats instead, a row of zeros (codes 0, bias 0) came out as a rounding
// residue of the two terms rather than 0. On AVX2 they meet q as int16 (kQ8 bytes of q per code).

using L = IntLanes::L;
using I = IntLanes::I;

// Rows of x rounded to int8 and the weight, for every task. q: each row `qStride` bytes (steps of
// the level's codes, zeros past K; 8-bit codes with kQ8 = 2: as int16; 4-bit: in each step its even
// codes, then its odd ones, as the low and high nibbles of the step's bytes hold them). xs: each
// row's activation scale per group, `scaleStride` floats a row, zeros past the last group (the
// lanes of a partial step read them). sums: s·Σq per group; offsets (8-bit codes taken less
// kOffset8 only): each row's offsetSums, `units` units of a lane vector each.
struct IntJob {
  int64_t M = 0, N = 0, K = 0, groups = 0, steps = 0, units = 0;
  Dtype dtype = Dtype::Float32;
  const int8_t* q = nullptr;
  int64_t qStride = 0;
  const float* xs = nullptr;
  int64_t scaleStride = 0;
  const float* sums = nullptr;
  const int32_t* offsets = nullptr;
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
  static constexpr int64_t kQBytes = BITS == 8 ? IntLanes::kBytes * IntLanes::kQ8 : 2 * IntLanes::kBytes;  // q a step
};

// Bytes of the weight's stream ahead of the codes being multiplied that a product fetches.
constexpr int64_t kAhead = 2048;

// Σ_g bias_g·sums_g, in lanes.
L::F biasTerm(const float* bias, const float* sums, int64_t groups) {
  L::F acc = L::zero();
  int64_t g = 0;
  for (; g + L::count <= groups; g += L::count) acc = L::fma(L::load(bias + g), L::load(sums + g), acc);
  if (g < groups) acc = L::fma(L::load(bias + g, groups - g), L::load(sums + g, groups - g), acc);
  return acc;
}

// Units [u0, u1) of weight row n (its codes at `row`; the scales of its groups as floats, zeros past
// the last group; its biases) against rows m0..m0+MR-1 of x, added into out (set, with the bias
// term, for the first units).
template <int BITS, int GS, int MR>
void rowBlock(const IntJob& j, const uint8_t* row, const float* scale, const float* bias, int64_t n, int64_t m0,
              int64_t u0, int64_t u1) {
  using U = Units<BITS, GS>;
  const I index = IntLanes::expandIndex(U::kGroups);
  const int8_t* q[MR];
  // Weight scale × activation scale of every unit's groups, per row: one multiply per group in
  // lanes here, where it would cost one per group and row in the units.
  const int64_t g0 = u0 * U::kGroups, span = (u1 - u0) * U::kGroups;
  thread_local std::vector<float> both;
  both.resize(static_cast<size_t>(MR * (span + L::count)));
  float* c[MR];
  for (int m = 0; m < MR; ++m) {
    q[m] = j.q + (m0 + m) * j.qStride;
    c[m] = both.data() + m * (span + L::count);
    const float* xs = j.xs + (m0 + m) * j.scaleStride + g0;
    for (int64_t g = 0; g < span; g += L::count) L::store(c[m] + g, L::mul(L::load(scale + g0 + g), L::load(xs + g)));
  }
  // A unit's scales: one group's, or each lane its group's.
  auto scales = [&](const float* p, int64_t u) SV_INLINE {
    if constexpr (U::kGroups == 1)
      return L::set(p[u - u0]);
    else
      return IntLanes::expand(p + (u - u0) * U::kGroups, index);
  };
  // A unit's integer sums start from its offsetSums where the codes are taken less kOffset8.
  auto start = [&](int m, int64_t u) SV_INLINE {
    if constexpr (BITS == 8 && IntLanes::kOffset8 != 0)
      return IntLanes::load(j.offsets + ((m0 + m) * j.units + u) * (IntLanes::kBytes / 4));
    else
      return IntLanes::zero();
  };
  // One unit's integer sums, scaled by weight scale × activation scale, into t.
  auto unit = [&](int64_t u, L::F(&t)[MR]) SV_INLINE {
    I acc[MR];
    for (int m = 0; m < MR; ++m) acc[m] = start(m, u);
    unrolled<U::kSteps>([&](auto i) SV_INLINE {
      const int64_t s = u * U::kSteps + decltype(i)::value;
      // The codes 2 KiB ahead are fetched meanwhile: the hardware's own prefetch left one thread
      // streaming four rows' codes at 0.4-0.5 of the read rate (K = 4096), this at 0.65-0.8.
      _mm_prefetch(reinterpret_cast<const char*>(row) + s * IntLanes::kBytes + kAhead, _MM_HINT_T0);
      if constexpr (BITS == 8) {
        const IntLanes::Codes8 k = IntLanes::load8(row + s * IntLanes::kBytes);
        for (int m = 0; m < MR; ++m) acc[m] = IntLanes::dot8(acc[m], k, q[m] + s * U::kQBytes);
      } else {
        const I cs = IntLanes::load(row + s * IntLanes::kBytes);
        const I lo = IntLanes::low(cs), hi = IntLanes::high(cs);
        for (int m = 0; m < MR; ++m) {
          const int8_t* qs = q[m] + s * U::kQBytes;
          acc[m] = IntLanes::dot2(acc[m], lo, IntLanes::load(qs), hi, IntLanes::load(qs + IntLanes::kBytes));
        }
      }
    });
    for (int m = 0; m < MR; ++m) t[m] = L::fma(IntLanes::toFloat(acc[m]), scales(c[m], u), t[m]);
  };
  // One row of x has one chain of totals per unit: four, so that they do not wait on each other.
  // More rows keep one chain each (and registers for nothing else).
  constexpr int chains = MR == 1 ? 4 : 1;
  L::F t[chains][MR];
  for (int i = 0; i < chains; ++i)
    for (int m = 0; m < MR; ++m) t[i][m] = u0 == 0 && i == 0 ? biasTerm(bias, j.sums + (m0 + m) * j.groups, j.groups) : L::zero();
  int64_t u = u0;
  for (; u + chains <= u1; u += chains) unrolled<chains>([&](auto i) SV_INLINE { unit(u + i, t[i]); });
  for (; u < u1; ++u) unit(u, t[0]);
  for (int m = 0; m < MR; ++m) {
    L::F all = t[0][m];
    for (int i = 1; i < chains; ++i) all = L::add(all, t[i][m]);
    float& r = j.out[(m0 + m) * j.N + n];
    r = u0 == 0 ? L::sum(all) : r + L::sum(all);
  }
}

// Weight rows [n0, n1) against every row of x.
template <int BITS, int GS>
void integerRows(const IntJob& j, int64_t n0, int64_t n1) {
  using U = Units<BITS, GS>;
  const int64_t rowBytes = j.K * BITS / 8, stepBytes = j.steps * IntLanes::kBytes, units = j.steps / U::kSteps;
  const size_t es = elementSize(j.dtype);
  // Every weight row reads every row of q: a K too long for the second-level cache is taken a
  // slice at a time (256 KiB of q), each slice's sums added to the result. Slices that would keep q
  // in the first-level cache read each weight row in pieces at a stride, which streamed weights
  // from memory a third slower at 4 rows and 8 threads, where eight rows of K = 4096 in cache went
  // as fast from the second level as from the first.
  const int64_t slice = std::max<int64_t>(1, (int64_t{256} << 10) / (j.M * U::kSteps * U::kQBytes));
  // The scales and biases of a block of weight rows as floats, each row `stride` floats with
  // zeros past the last group for the lanes a partial step reads.
  constexpr int64_t kBlock = 16;
  const int64_t stride = units * U::kGroups + L::count;
  thread_local std::vector<float> scale, bias;
  thread_local std::vector<uint8_t> padded;
  scale.resize(static_cast<size_t>(kBlock * stride));
  bias.resize(static_cast<size_t>(kBlock * j.groups));
  // A K that ends inside a step: the row is copied beside zeros (which meet zeros in q).
  if (stepBytes != rowBytes) padded.assign(static_cast<size_t>(stepBytes), 0);
  for (int64_t b0 = n0; b0 < n1; b0 += kBlock) {
    const int64_t b1 = std::min(n1, b0 + kBlock);
    const char* sc = static_cast<const char*>(j.scales) + static_cast<size_t>(b0 * j.groups) * es;
    for (int64_t n = b0; n < b1; ++n) {
      float* to = scale.data() + (n - b0) * stride;
      toFloats(j.dtype, sc + static_cast<size_t>((n - b0) * j.groups) * es, j.groups, to);
      std::fill(to + j.groups, to + stride, 0.0f);
    }
    if (j.biases)
      toFloats(j.dtype, static_cast<const char*>(j.biases) + static_cast<size_t>(b0 * j.groups) * es,
               (b1 - b0) * j.groups, bias.data());
    else
      std::fill(bias.begin(), bias.end(), 0.0f);
    for (int64_t u0 = 0; u0 < units; u0 += slice) {
      const int64_t u1 = std::min(units, u0 + slice);
      for (int64_t n = b0; n < b1; ++n) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(j.packed) + n * rowBytes;
        if (stepBytes != rowBytes) {
          std::memcpy(padded.data(), row, static_cast<size_t>(rowBytes));
          row = padded.data();
        }
        const float* rowScale = scale.data() + (n - b0) * stride;
        const float* rowBias = bias.data() + (n - b0) * j.groups;
        for (int64_t m0 = 0; m0 < j.M; m0 += IntLanes::kMaxRows)
          withRowCount(std::min<int64_t>(IntLanes::kMaxRows, j.M - m0), [&]<int MR>() {
            if constexpr (MR <= IntLanes::kMaxRows) rowBlock<BITS, GS, MR>(j, row, rowScale, rowBias, n, m0, u0, u1);
          });
      }
    }
  }
}

// Lane i of the result: the largest lane (MAX) or the sum of the lanes of v[i], eight vectors at once.
template <bool MAX>
__m256i acrossLanes(const __m256i (&v)[8]) {
  auto op = [](__m256i a, __m256i b) { return MAX ? _mm256_max_epi32(a, b) : _mm256_add_epi32(a, b); };
  __m256i h[4], r[2];
  // Lanes 0..3 of each 128-bit half, then halves.
  for (int i = 0; i < 4; ++i)
    h[i] = op(_mm256_unpacklo_epi32(v[2 * i], v[2 * i + 1]), _mm256_unpackhi_epi32(v[2 * i], v[2 * i + 1]));
  for (int i = 0; i < 2; ++i)
    r[i] = op(_mm256_unpacklo_epi64(h[2 * i], h[2 * i + 1]), _mm256_unpackhi_epi64(h[2 * i], h[2 * i + 1]));
  return op(_mm256_permute2x128_si256(r[0], r[1], 0x20), _mm256_permute2x128_si256(r[0], r[1], 0x31));
}

// Eight groups of GS values from p (float32, bfloat16 or float16) rounded to int8 at `to`, their
// scales, s·Σq and Σq in the lanes of scale, sum and count. False when a value is not finite.
template <int GS, typename T>
bool roundBlock(const T* p, int8_t* to, __m256& scale, __m256& sum, __m256i& count) {
  // The largest magnitude of each group, as bits: the order of non-negative floats, with
  // infinities and NaNs above every finite value.
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
  __m256i largest[8];
  for (int i = 0; i < 8; ++i) {
    largest[i] = _mm256_setzero_si256();
    for (int k = 0; k < GS; k += 8)
      largest[i] =
          _mm256_max_epi32(largest[i], _mm256_and_si256(_mm256_castps_si256(Lanes256::load(p + i * GS + k)), magnitude));
  }
  const __m256i topBits = acrossLanes<true>(largest);
  if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(topBits, _mm256_set1_epi32(0x7f7fffff))))) return false;
  const __m256 top = _mm256_castsi256_ps(topBits);
  // A group below 2^-100 throughout counts as zeros: its scale and q are 0.
  const __m256 live = _mm256_cmp_ps(top, _mm256_set1_ps(0x1p-100f), _CMP_GE_OQ);
  scale = _mm256_and_ps(live, _mm256_div_ps(top, _mm256_set1_ps(127.0f)));
  const __m256 inv = _mm256_and_ps(live, _mm256_div_ps(_mm256_set1_ps(127.0f), top));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i total[8];
  for (int i = 0; i < 8; ++i) {
    const __m256 f = _mm256_permutevar8x32_ps(inv, _mm256_set1_epi32(i));
    total[i] = _mm256_setzero_si256();
    for (int k = 0; k < GS; k += 32) {
      __m256i v[4];
      for (int h = 0; h < 4; ++h) {
        v[h] = _mm256_cvtps_epi32(_mm256_mul_ps(Lanes256::load(p + i * GS + k + 8 * h), f));
        total[i] = _mm256_add_epi32(total[i], v[h]);
      }
      // The packs work within 128-bit halves; the permute puts the 32 bytes back in order.
      const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i * GS + k), _mm256_permutevar8x32_epi32(bytes, order));
    }
  }
  count = acrossLanes<false>(total);
  sum = _mm256_mul_ps(scale, _mm256_cvtepi32_ps(count));
  return true;
}

// Rounds each row of x [M, K] to int8 per group of GS: q (rows of `stride` bytes, zeros past K),
// the scale s of each group (rows of `scaleStride`), s·Σq and, when asked for, Σq. In AVX2
// instructions on every level, so that every level rounds alike; eight groups at a time, each lane
// one group's figures. False when x holds a value that is not finite.
template <int GS, typename T>
bool roundRows(const T* xs, int64_t M, int64_t K, int64_t stride, int8_t* q, float* s, int64_t scaleStride,
               float* sums, int32_t* counts) {
  const int64_t groups = K / GS;
  for (int64_t m = 0; m < M; ++m) {
    const T* x = xs + m * K;
    int8_t* to = q + m * stride;
    int64_t g = 0;
    __m256 scale, sum;
    __m256i count;
    for (; g + 8 <= groups; g += 8) {
      if (!roundBlock<GS>(x + g * GS, to + g * GS, scale, sum, count)) return false;
      _mm256_storeu_ps(s + m * scaleStride + g, scale);
      _mm256_storeu_ps(sums + m * groups + g, sum);
      if (counts) _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + m * groups + g), count);
    }
    if (g < groups) {
      // The last groups beside zeros.
      const size_t rest = static_cast<size_t>((groups - g) * GS);
      thread_local std::vector<T> padded;
      thread_local std::vector<int8_t> rounded;
      padded.assign(8 * GS, T(0.0f));
      rounded.resize(8 * GS);
      std::memcpy(padded.data(), x + g * GS, rest * sizeof(T));
      if (!roundBlock<GS>(padded.data(), rounded.data(), scale, sum, count)) return false;
      std::memcpy(to + g * GS, rounded.data(), rest);
      const __m256i keep = Lanes256::tail(groups - g);
      _mm256_maskstore_ps(s + m * scaleStride + g, keep, scale);
      _mm256_maskstore_ps(sums + m * groups + g, keep, sum);
      if (counts) _mm256_maskstore_epi32(counts + m * groups + g, keep, count);
    }
    std::memset(to + K, 0, static_cast<size_t>(stride - K));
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

// n int8 values as int16.
void widen(const int8_t* from, int16_t* to, int64_t n) {
  for (int64_t i = 0; i < n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i))));
}

}  // namespace

bool roundToInt8(Dtype dtype, const void* x, int64_t M, int64_t K, int64_t gs, int64_t stride, int8_t* q, float* s,
                 int64_t scaleStride, float* sums, int32_t* counts) {
  auto round = [&]<int GS, typename T>() {
    return roundRows<GS>(static_cast<const T*>(x), M, K, stride, q, s, scaleStride, sums, counts);
  };
  auto roundAs = [&]<typename T>() {
    return gs == 32   ? round.template operator()<32, T>()
           : gs == 64 ? round.template operator()<64, T>()
                      : round.template operator()<128, T>();
  };
  return dtype == Dtype::BFloat16  ? roundAs.template operator()<bfloat16_t>()
         : dtype == Dtype::Float16 ? roundAs.template operator()<float16_t>()
                                   : roundAs.template operator()<float>();
}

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
  const int64_t stride = j.steps * step;  // codes of q a row
  j.scaleStride = j.steps * std::max<int64_t>(1, step / gs) + L::count;
  // What the tasks share is prepared on the calling thread into buffers it keeps, each at a line.
  thread_local std::vector<float> xsStore, sumsStore, resultStore;
  thread_local std::vector<int8_t> roundedStore, splitStore;
  thread_local std::vector<int32_t> offsetsStore;
  int8_t* const rounded = alignedRoom(roundedStore, static_cast<size_t>(M * stride));
  float* const xs = alignedRoom(xsStore, static_cast<size_t>(M * j.scaleStride));
  std::fill(xs, xs + M * j.scaleStride, 0.0f);
  float* const sums = alignedRoom(sumsStore, static_cast<size_t>(M * groups));
  anatomy::detail::Timer rounding(anatomy::detail::Time::Rounding);
  if (!roundToInt8(dtype, x, M, K, gs, stride, rounded, xs, j.scaleStride, sums)) return false;
  // q in the layout the kernel reads, rows 64 bytes further apart where they would be a multiple
  // of 4 KiB apart (eight such rows would take more of the first-level cache's ways than it has).
  const int64_t rowBytes = q.bits == 8 ? stride * IntLanes::kQ8 : stride;
  j.qStride = rowBytes % 4096 == 0 ? rowBytes + 64 : rowBytes;
  int8_t* const split = alignedRoom(splitStore, static_cast<size_t>(M * j.qStride));
  for (int64_t m = 0; m < M; ++m) {
    const int8_t* from = rounded + m * stride;
    int8_t* to = split + m * j.qStride;
    if (q.bits == 4)
      nibbleOrder(from, to, stride, step);
    else if (IntLanes::kQ8 == 2)
      widen(from, reinterpret_cast<int16_t*>(to), stride);
    else
      std::memcpy(to, from, static_cast<size_t>(stride));
  }
  int32_t* offsets = nullptr;
  if (q.bits == 8 && IntLanes::kOffset8 != 0) {
    const int64_t unitSteps = std::max<int64_t>(1, gs / step), lanes = IntLanes::kBytes / 4;
    j.units = j.steps / unitSteps;
    offsets = alignedRoom(offsetsStore, static_cast<size_t>(M * j.units * lanes));
    for (int64_t m = 0; m < M; ++m)
      IntLanes::offsetSums(split + m * j.qStride, j.units, unitSteps, offsets + m * j.units * lanes);
  }
  float* const result = alignedRoom(resultStore, static_cast<size_t>(M * N));
  j.dtype = dtype;
  j.q = split;
  j.xs = xs;
  j.sums = sums;
  j.offsets = offsets;
  j.packed = packed;
  j.scales = scales;
  j.biases = biases;
  j.out = result;
  rounding.stop();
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
  fromFloats(dtype, result, M * N, out);
  return true;
}

}  // namespace tensor::backend::SV_LEVEL::detail
