// Group statistics and normalisation over channels-last maps [B, P, C]: one read of the map for
// the statistics and one read and write for the normalisation (with the affine part and SiLU in the
// same pass), instead of a float32 copy and a pass per step. The halves for statistics gathered
// over pieces of a map take one read per statistic.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/Vec.h"
#include "Tensor/Backend/VecMath.h"

namespace tensor::backend::SV_LEVEL {

namespace {

// Positions per statistics task: fixed, so the partial sums (added in task order) do not depend
// on the thread count.
constexpr int64_t kPositionsPerTask = 1024;

void checkGroups(int64_t C, int64_t groups) {
  if (groups <= 0 || C % groups != 0) throw std::invalid_argument("groupNorm: the channels do not split into groups");
}

// Σ over positions [p0, p1) of x (or of (x − mean)²) per channel, into acc [C].
template <typename T>
void channelSums(const T* x, int64_t C, int64_t p0, int64_t p1, const float* mean, float* acc) {
  std::fill(acc, acc + C, 0.0f);
#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
  using L = detail::NativeLanes;
  for (int64_t p = p0; p < p1; ++p) {
    const T* row = x + p * C;
    int64_t c = 0;
    for (; c + L::count <= C; c += L::count) {
      typename L::F v = L::load(row + c);
      if (mean) {
        v = L::sub(v, L::load(mean + c));
        v = L::mul(v, v);
      }
      L::store(acc + c, L::add(L::load(acc + c), v));
    }
    if (c < C) {
      typename L::F v = L::load(row + c, C - c);
      if (mean) {
        v = L::sub(v, L::load(mean + c, C - c));
        v = L::mul(v, v);
      }
      L::store(acc + c, L::add(L::load(acc + c, C - c), v), C - c);
    }
  }
#else
  for (int64_t p = p0; p < p1; ++p)
    for (int64_t c = 0; c < C; ++c) {
      float v = static_cast<float>(x[p * C + c]);
      if (mean) v = (v - mean[c]) * (v - mean[c]);
      acc[c] += v;
    }
#endif
}

// Σ (x − shift) and Σ (x − shift)² per channel over positions [p0, p1) into s1, s2 [C], shift
// per channel. The map is read in its own order, rows of channels at a time, with the sums in s1,
// s2 (a few KiB, in the first-level cache): strips of channels down the positions would read every
// row in pieces a stride apart, which the memory serves at half its rate.
template <typename T>
void shiftedChannelSums(const T* x, int64_t C, int64_t p0, int64_t p1, const float* shift, float* s1, float* s2) {
  std::fill(s1, s1 + C, 0.0f);
  std::fill(s2, s2 + C, 0.0f);
#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
  using L = detail::NativeLanes;
  using F = L::F;
  // One position's row at a time: taking several rows per load and store of the sums is cheaper
  // in cache, but the interleaved streams halve the rate the memory delivers them at.
  auto row = [&](const T* r, int64_t c, int64_t n) SV_INLINE {
    const F d = L::sub(L::load(r + c, n), L::load(shift + c, n));
    L::store(s1 + c, L::add(L::load(s1 + c, n), d), n);
    L::store(s2 + c, L::fma(d, d, L::load(s2 + c, n)), n);
  };
  const int64_t whole = C - C % L::count;
  for (int64_t p = p0; p < p1; ++p) {
    const T* r = x + p * C;
    for (int64_t c = 0; c < whole; c += L::count) row(r, c, L::count);
    if (whole < C) row(r, whole, C - whole);
  }
#else
  for (int64_t p = p0; p < p1; ++p)
    for (int64_t c = 0; c < C; ++c) {
      const float d = static_cast<float>(x[p * C + c]) - shift[c];
      s1[c] += d;
      s2[c] += d * d;
    }
#endif
}

// Mean and 1/√(var + eps) of every group in one read of the map. Each channel's sums are taken
// about its value at the first position, which is close to the channel's mean next to the spread
// of a map, so Σ d² − (Σ d)²/n keeps the precision of the variance about the mean. Partial sums
// over fixed blocks of positions are added in block order in double.
template <typename T>
void groupStatisticsT(int64_t B, int64_t P, int64_t C, int64_t groups, const T* x, float eps, float* mean,
                      float* invStd) {
  const int64_t perGroup = C / groups, blocks = (P + kPositionsPerTask - 1) / kPositionsPerTask;
  std::vector<float> shift(static_cast<size_t>(B * C));
  for (int64_t b = 0; b < B; ++b) detail::toFloats(DtypeOf<T>::value, x + b * P * C, C, shift.data() + b * C);
  std::vector<float> partial(static_cast<size_t>(B * blocks * 2 * C));
  parallelFor(B * blocks, 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t / blocks, blk = t % blocks;
      float* s1 = partial.data() + t * 2 * C;
      shiftedChannelSums(x + b * P * C, C, blk * kPositionsPerTask, std::min(P, (blk + 1) * kPositionsPerTask),
                         shift.data() + b * C, s1, s1 + C);
    }
  });
  const double count = static_cast<double>(P) * static_cast<double>(perGroup);
  std::vector<double> s1(static_cast<size_t>(C)), s2(static_cast<size_t>(C));
  for (int64_t b = 0; b < B; ++b) {
    std::fill(s1.begin(), s1.end(), 0.0);
    std::fill(s2.begin(), s2.end(), 0.0);
    for (int64_t blk = 0; blk < blocks; ++blk) {
      const float* part = partial.data() + (b * blocks + blk) * 2 * C;
      for (int64_t c = 0; c < C; ++c) {
        s1[static_cast<size_t>(c)] += part[c];
        s2[static_cast<size_t>(c)] += part[C + c];
      }
    }
    const float* sh = shift.data() + b * C;
    for (int64_t g = 0; g < groups; ++g) {
      double total = 0.0;
      for (int64_t c = g * perGroup; c < (g + 1) * perGroup; ++c)
        total += static_cast<double>(P) * sh[c] + s1[static_cast<size_t>(c)];
      const double mu = total / count;
      double squares = 0.0;
      for (int64_t c = g * perGroup; c < (g + 1) * perGroup; ++c) {
        const double o = static_cast<double>(sh[c]) - mu;  // Σ (x − μ)² = Σ (d + o)²
        squares += s2[static_cast<size_t>(c)] + 2.0 * o * s1[static_cast<size_t>(c)] + static_cast<double>(P) * o * o;
      }
      mean[b * groups + g] = static_cast<float>(mu);
      invStd[b * groups + g] = static_cast<float>(1.0 / std::sqrt(std::max(0.0, squares / count) + eps));
    }
  }
}

template <typename T>
void groupMomentsT(int64_t B, int64_t P, int64_t C, int64_t groups, const T* x, const float* mean, float* sums) {
  const int64_t perGroup = C / groups, blocks = (P + kPositionsPerTask - 1) / kPositionsPerTask;
  std::vector<float> partial(static_cast<size_t>(B * blocks * groups));
  parallelFor(B * blocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> acc, channelMean;
    acc.resize(static_cast<size_t>(C));
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t / blocks, blk = t % blocks;
      const float* m = nullptr;
      if (mean) {
        channelMean.resize(static_cast<size_t>(C));
        for (int64_t c = 0; c < C; ++c) channelMean[static_cast<size_t>(c)] = mean[b * groups + c / perGroup];
        m = channelMean.data();
      }
      channelSums(x + b * P * C, C, blk * kPositionsPerTask, std::min(P, (blk + 1) * kPositionsPerTask), m, acc.data());
      float* out = partial.data() + t * groups;
      for (int64_t g = 0; g < groups; ++g) {
        float s = 0.0f;
        for (int64_t c = g * perGroup; c < (g + 1) * perGroup; ++c) s += acc[static_cast<size_t>(c)];
        out[g] = s;
      }
    }
  });
  for (int64_t b = 0; b < B; ++b)
    for (int64_t g = 0; g < groups; ++g) {
      double s = 0.0;
      for (int64_t blk = 0; blk < blocks; ++blk) s += partial[static_cast<size_t>((b * blocks + blk) * groups + g)];
      sums[b * groups + g] = static_cast<float>(s);
    }
}

#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
// Positions [p0, p1) of one batch entry: out = x̂ = (x − sub)·mul + add per channel (x·mul + add
// when SUBTRACT is false), then SiLU of x̂ rounded to the output type when SILU (as
// silu(astype(x̂, dtype)) gives, in the form the silu op takes for that type). The per-channel rows
// come in as plain pointers: through the vectors' members every store (which may alias anything)
// would reload them.
template <bool SUBTRACT, bool SILU, typename T, typename O>
void normalizePositions(const T* x, O* out, int64_t p0, int64_t p1, int64_t C, const float* sub, const float* mul,
                        const float* add) {
  using L = detail::NativeLanes;
  using F = L::F;
  auto value = [&](F xv, F s, F m, F a) SV_INLINE {
    F v = L::fma(SUBTRACT ? L::sub(xv, s) : xv, m, a);
    if constexpr (SILU) v = detail::vsiluFor<L, O>(L::template rounded<O>(v));
    return v;
  };
  const int64_t whole = C - C % L::count, n = C - whole;
  for (int64_t p = p0; p < p1; ++p) {
    const T* row = x + p * C;
    O* o = out + p * C;
    for (int64_t c = 0; c < whole; c += L::count)
      L::store(o + c,
               value(L::load(row + c), SUBTRACT ? L::load(sub + c) : L::zero(), L::load(mul + c), L::load(add + c)));
    if (n > 0)
      L::store(o + whole,
               value(L::load(row + whole, n), SUBTRACT ? L::load(sub + whole, n) : L::zero(), L::load(mul + whole, n),
                     L::load(add + whole, n)),
               n);
  }
}
#endif

#if defined(TENSOR_BACKEND_LANES512) && defined(__AVX512BF16__)
// bfloat16 in and out with the SiLU, channels a multiple of 32: as normalizePositions without
// SUBTRACT, 32 channels at a time in the order the word unpacks give (no conversion instruction to
// widen, one to narrow two vectors, for the load and for the rounding before the SiLU), put back
// in order by one word permutation before the store. `mul` and `add` come in that order
// (kBf16Pairs.first). Same values, bit for bit.
struct Bf16PairOrder {
  // Channel of lane k after widening 32 bfloat16 words w by unpacking the low (k < 16) and high
  // halves of each 128-bit lane.
  static constexpr int widened(int k) { return (k % 16) / 4 * 8 + (k % 4) + (k < 16 ? 0 : 4); }
  int first[32];                     // channel at lane k of the two vectors from loading 32 values
  int second[32];                    // channel at lane k after narrowing those two to 32 words and widening again
  alignas(64) uint16_t restore[32];  // at i: the word that holds channel i after the second narrowing
  constexpr Bf16PairOrder() : first(), second(), restore() {
    for (int k = 0; k < 32; ++k) first[k] = widened(k);
    for (int k = 0; k < 32; ++k) second[k] = first[widened(k)];
    for (int k = 0; k < 32; ++k) restore[second[k]] = static_cast<uint16_t>(k);
  }
};
constexpr Bf16PairOrder kBf16Pairs;

void normalizeBf16Pairs(const bfloat16_t* x, bfloat16_t* out, int64_t p0, int64_t p1, int64_t C, const float* mul,
                        const float* add) {
  using L = detail::NativeLanes;
  using F = L::F;
  const __m512i zero = _mm512_setzero_si512();
  const __m512i restore = _mm512_load_si512(kBf16Pairs.restore);
  auto narrow = [](F lo, F hi) SV_INLINE { return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(hi, lo)); };
  auto low = [&](__m512i w) SV_INLINE { return _mm512_castsi512_ps(_mm512_unpacklo_epi16(zero, w)); };
  auto high = [&](__m512i w) SV_INLINE { return _mm512_castsi512_ps(_mm512_unpackhi_epi16(zero, w)); };
  for (int64_t p = p0; p < p1; ++p) {
    const bfloat16_t* row = x + p * C;
    bfloat16_t* o = out + p * C;
    for (int64_t c = 0; c < C; c += 32) {
      const __m512i w = _mm512_loadu_si512(row + c);
      __m512i r = narrow(L::fma(low(w), L::load(mul + c), L::load(add + c)),
                         L::fma(high(w), L::load(mul + c + 16), L::load(add + c + 16)));
      r = narrow(detail::vsiluFor<L, bfloat16_t>(low(r)), detail::vsiluFor<L, bfloat16_t>(high(r)));
      _mm512_storeu_si512(o + c, _mm512_permutexvar_epi16(restore, r));
    }
  }
}
#endif

// Per channel of one batch entry: out = act((x − mean)·a + b) with a = invStd·w. float32 results
// subtract first (which keeps their precision for maps with a large mean); 16-bit results take
// x·a + (b − mean·a), whose rounding error (|mean·a|·2^-24) stays far below their step.
template <typename T, typename O>
void normalizeT(int64_t B, int64_t P, int64_t C, int64_t groups, const T* x, const float* mean, const float* invStd,
                const float* w, const float* bias, bool silu, O* out) {
  const int64_t perGroup = C / groups;
  constexpr bool kSubtractFirst = std::is_same_v<O, float>;
#if defined(TENSOR_BACKEND_LANES512) && defined(__AVX512BF16__)
  constexpr bool kPairs = std::is_same_v<T, bfloat16_t> && std::is_same_v<O, bfloat16_t>;
#else
  constexpr bool kPairs = false;
#endif
  // Without the SiLU the pair order does not pay for its permutation.
  const bool pairs = kPairs && silu && C % 32 == 0;
  // Rows of about 16 K elements per task.
  const int64_t rowsPerTask = std::max<int64_t>(1, 16384 / C), blocks = (P + rowsPerTask - 1) / rowsPerTask;
  parallelFor(B * blocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> mul, sub, add, pairMul, pairAdd;
    if (pairs) {
      pairMul.resize(static_cast<size_t>(C));
      pairAdd.resize(static_cast<size_t>(C));
    }
    mul.resize(static_cast<size_t>(C));
    sub.resize(static_cast<size_t>(C));
    add.resize(static_cast<size_t>(C));
    int64_t ready = -1;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t b = t / blocks, blk = t % blocks;
      if (b != ready) {
        for (int64_t c = 0; c < C; ++c) {
          const int64_t g = b * groups + c / perGroup;
          const float a = invStd[g] * (w ? w[c] : 1.0f);
          mul[static_cast<size_t>(c)] = a;
          sub[static_cast<size_t>(c)] = mean[g];
          add[static_cast<size_t>(c)] = (bias ? bias[c] : 0.0f) - (kSubtractFirst ? 0.0f : mean[g] * a);
        }
#if defined(TENSOR_BACKEND_LANES512) && defined(__AVX512BF16__)
        if (pairs)
          for (int64_t c = 0; c < C; c += 32)
            for (int k = 0; k < 32; ++k) {
              pairMul[static_cast<size_t>(c + k)] = mul[static_cast<size_t>(c + kBf16Pairs.first[k])];
              pairAdd[static_cast<size_t>(c + k)] = add[static_cast<size_t>(c + kBf16Pairs.first[k])];
            }
#endif
        ready = b;
      }
      const int64_t p0 = blk * rowsPerTask, p1 = std::min(P, p0 + rowsPerTask);
      const T* xb = x + (b * P) * C;
      O* ob = out + (b * P) * C;
#if defined(TENSOR_BACKEND_LANES512) && defined(__AVX512BF16__)
      if constexpr (kPairs) {
        if (pairs) {
          normalizeBf16Pairs(xb, ob, p0, p1, C, pairMul.data(), pairAdd.data());
          continue;
        }
      }
#endif
#if defined(TENSOR_BACKEND_LANES512) || defined(TENSOR_BACKEND_LANES256)
      if (silu)
        normalizePositions<kSubtractFirst, true>(xb, ob, p0, p1, C, sub.data(), mul.data(), add.data());
      else
        normalizePositions<kSubtractFirst, false>(xb, ob, p0, p1, C, sub.data(), mul.data(), add.data());
#else
      for (int64_t p = p0; p < p1; ++p)
        for (int64_t c = 0; c < C; ++c) {
          const float xv = static_cast<float>(xb[p * C + c]);
          float v = (kSubtractFirst ? xv - sub[static_cast<size_t>(c)] : xv) * mul[static_cast<size_t>(c)] +
                    add[static_cast<size_t>(c)];
          if (silu) {
            v = static_cast<float>(O(v));
            v = v / (1.0f + std::exp(-v));
          }
          ob[p * C + c] = O(v);
        }
#endif
    }
  });
}

template <typename T>
void normalizeAs(Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const T* x, const float* mean,
                 const float* invStd, const float* w, const float* bias, bool silu, void* out) {
  switch (outDtype) {
    case Dtype::BFloat16:
      return normalizeT(B, P, C, groups, x, mean, invStd, w, bias, silu, static_cast<bfloat16_t*>(out));
    case Dtype::Float16:
      return normalizeT(B, P, C, groups, x, mean, invStd, w, bias, silu, static_cast<float16_t*>(out));
    default:
      return normalizeT(B, P, C, groups, x, mean, invStd, w, bias, silu, static_cast<float*>(out));
  }
}

}  // namespace

void groupMoments(Dtype dtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x, const float* mean,
                  float* sums) {
  checkGroups(C, groups);
  if (B <= 0) return;
  switch (dtype) {
    case Dtype::BFloat16:
      return groupMomentsT(B, P, C, groups, static_cast<const bfloat16_t*>(x), mean, sums);
    case Dtype::Float16:
      return groupMomentsT(B, P, C, groups, static_cast<const float16_t*>(x), mean, sums);
    default:
      return groupMomentsT(B, P, C, groups, static_cast<const float*>(x), mean, sums);
  }
}

void groupNormalize(Dtype dtype, Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x,
                    const float* mean, const float* invStd, const float* weight, const float* bias, bool silu,
                    void* out) {
  checkGroups(C, groups);
  if (B <= 0 || P <= 0) return;
  switch (dtype) {
    case Dtype::BFloat16:
      return normalizeAs(outDtype, B, P, C, groups, static_cast<const bfloat16_t*>(x), mean, invStd, weight, bias, silu,
                         out);
    case Dtype::Float16:
      return normalizeAs(outDtype, B, P, C, groups, static_cast<const float16_t*>(x), mean, invStd, weight, bias, silu,
                         out);
    default:
      return normalizeAs(outDtype, B, P, C, groups, static_cast<const float*>(x), mean, invStd, weight, bias, silu,
                         out);
  }
}

void groupNorm(Dtype dtype, Dtype outDtype, int64_t B, int64_t P, int64_t C, int64_t groups, const void* x,
               const float* weight, const float* bias, float eps, bool silu, void* out) {
  checkGroups(C, groups);
  if (B <= 0 || P <= 0) return;
  std::vector<float> mean(static_cast<size_t>(B * groups)), invStd(mean.size());
  switch (dtype) {
    case Dtype::BFloat16:
      groupStatisticsT(B, P, C, groups, static_cast<const bfloat16_t*>(x), eps, mean.data(), invStd.data());
      break;
    case Dtype::Float16:
      groupStatisticsT(B, P, C, groups, static_cast<const float16_t*>(x), eps, mean.data(), invStd.data());
      break;
    default:
      groupStatisticsT(B, P, C, groups, static_cast<const float*>(x), eps, mean.data(), invStd.data());
      break;
  }
  groupNormalize(dtype, outDtype, B, P, C, groups, x, mean.data(), invStd.data(), weight, bias, silu, out);
}

}  // namespace tensor::backend::SV_LEVEL
