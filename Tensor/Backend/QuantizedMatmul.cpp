// Products with quantized weights, straight from the packed codes.
// Many rows: the weight is expanded tile by tile (never whole) into bf16 (float32 for other input
// dtypes) and multiplied on oneDNN. One or a few rows (decoding): the product is memory-bound, so a
// vector kernel decodes each code once and uses it for every row of x.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/QuantFormats.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend {

namespace {

using detail::codeBits;

constexpr int64_t kFewRows = 8;

size_t scaleElementSize(const QuantSpec& q, Dtype dtype) {
  return q.mode == QuantizationMode::Affine ? detail::elementSize(dtype) : 1;
}

void tiledProduct(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                  const uint32_t* packed, const void* scales, const void* biases, void* out) {
  const int bits = codeBits(q);
  // bf16 inputs multiply in bf16 (float32 accumulation); float32 stays float32; float16 goes through float32.
  const Dtype tileType = dtype == Dtype::BFloat16 ? Dtype::BFloat16 : Dtype::Float32;
  const size_t tes = detail::elementSize(tileType);
  std::vector<float> xWide, outWide;
  const void* xin = x;
  void* dst = out;
  if (dtype == Dtype::Float16) {
    xWide.resize(static_cast<size_t>(M * K));
    detail::toFloats(dtype, x, M * K, xWide.data());
    xin = xWide.data();
    outWide.resize(static_cast<size_t>(M * N));
    dst = outWide.data();
  }
  const size_t ses = scaleElementSize(q, dtype);
  const auto* sc = static_cast<const char*>(scales);
  const auto* bi = static_cast<const char*>(biases);
  // Tiles of about 8 MiB of expanded weight (a multiple of 128 columns/rows): large enough that the
  // product runs at full speed, small enough to stay a fraction of a large weight.
  int64_t tile =
      std::clamp<int64_t>((int64_t{8} << 20) / std::max<int64_t>(1, K * static_cast<int64_t>(tes)), 128, 2048);
  tile = tile / 128 * 128;
  std::vector<char> buffer(static_cast<size_t>(std::min(tile, N) * K) * tes);
  GemmDesc g;
  g.inDtype = g.outDtype = tileType;
  g.M = M;
  g.K = K;
  g.lda = K;
  g.ldc = N;
  for (int64_t n0 = 0; n0 < N; n0 += tile) {
    const int64_t nt = std::min(tile, N - n0);
    if (transpose) {
      const int64_t words = K * bits / 32, groups = K / q.groupSize;
      detail::dequantizeStrided(q, dtype, tileType, nt, K, packed + n0 * words, words,
                                sc + static_cast<size_t>(n0 * groups) * ses,
                                bi ? bi + static_cast<size_t>(n0 * groups) * ses : nullptr, groups, buffer.data(), K);
      g.transB = true;
      g.ldb = K;
    } else {
      const int64_t words = N * bits / 32, groups = N / q.groupSize;
      detail::dequantizeStrided(
          q, dtype, tileType, K, nt, packed + n0 * bits / 32, words, sc + static_cast<size_t>(n0 / q.groupSize) * ses,
          bi ? bi + static_cast<size_t>(n0 / q.groupSize) * ses : nullptr, groups, buffer.data(), nt);
      g.transB = false;
      g.ldb = nt;
    }
    g.N = nt;
    gemm(g, xin, buffer.data(), static_cast<char*>(dst) + static_cast<size_t>(n0) * tes);
  }
  if (dtype == Dtype::Float16) detail::fromFloats(dtype, outWide.data(), M * N, out);
}

#if defined(TENSOR_BACKEND_CODE_DECODER)

// How a code becomes a float: affine codes are integers; fp codes index their format's values.
enum class Values { Integer, E2M1, E4M3 };

template <Values V>
inline __m512 codeValues(__m512i codes, __m512 e2m1, const float* e4m3) {
  if constexpr (V == Values::Integer)
    return _mm512_cvtepi32_ps(codes);
  else if constexpr (V == Values::E2M1)
    return _mm512_permutexvar_ps(codes, e2m1);
  else
    return _mm512_i32gather_ps(codes, e4m3, 4);
}

template <int BITS>
inline __m512i decode16(const uint8_t* p, const detail::CodeDecoder& dec) {
  if constexpr (BITS == 8) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  } else {
    const __m512i raw = _mm512_broadcast_i32x4(_mm_maskz_loadu_epi8(dec.loadMask, p));
    return _mm512_and_si512(_mm512_srlv_epi32(_mm512_permutexvar_epi8(dec.index, raw), dec.shift), dec.mask);
  }
}

// Per-row group scales as floats (and, for affine, the bias contribution Σ_g bias·Σx over the group).
struct RowScales {
  std::vector<float> scale, bias;
  void load(const QuantSpec& q, Dtype dtype, const void* scales, const void* biases, int64_t first, int64_t groups) {
    scale.resize(static_cast<size_t>(groups));
    if (q.mode == QuantizationMode::Affine) {
      detail::toFloats(dtype,
                       static_cast<const char*>(scales) + static_cast<size_t>(first) * detail::elementSize(dtype),
                       groups, scale.data());
      bias.assign(static_cast<size_t>(groups), 0.0f);
      if (biases)
        detail::toFloats(dtype,
                         static_cast<const char*>(biases) + static_cast<size_t>(first) * detail::elementSize(dtype),
                         groups, bias.data());
    } else {
      const auto* codes = static_cast<const uint8_t*>(scales) + first;
      for (int64_t g = 0; g < groups; ++g) scale[static_cast<size_t>(g)] = detail::fpScaleValue(q.mode, codes[g]);
    }
  }
};

// x·Wᵀ for MR rows of x (float32 [MR][K]); W rows n in [n0, n1). With SPLIT, 4-bit codes are read
// 32 at a time as even/odd halves and x is stored in that order.
template <int MR, int BITS, Values V, bool SPLIT>
void fewRowsTransposed(const QuantSpec& q, Dtype dtype, int64_t K, const float* xf, const float* xsum,
                       const uint32_t* packed, const void* scales, const void* biases, int64_t n0, int64_t n1,
                       float* outRows, int64_t ldo) {
  const int64_t words = K * BITS / 32, groups = K / q.groupSize, gs = q.groupSize;
  const detail::CodeDecoder& dec = detail::decoderFor(BITS);
  const __m512 e2m1 = _mm512_loadu_ps(detail::kE2M1);
  const float* e4m3 = detail::CodeValues::e4m3Table();
  const __m512i low4 = _mm512_set1_epi32(15);
  RowScales rs;
  for (int64_t n = n0; n < n1; ++n) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(packed + n * words);
    rs.load(q, dtype, scales, biases, n * groups, groups);
    __m512 total[MR];
    for (int m = 0; m < MR; ++m) total[m] = _mm512_setzero_ps();
    for (int64_t g = 0; g < groups; ++g) {
      __m512 acc[MR];
      for (int m = 0; m < MR; ++m) acc[m] = _mm512_setzero_ps();
      const int64_t k0 = g * gs;
      if constexpr (SPLIT) {
        for (int64_t k = k0; k < k0 + gs; k += 32) {
          const __m512i b = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k / 2)));
          const __m512 lo = codeValues<V>(_mm512_and_si512(b, low4), e2m1, e4m3);
          const __m512 hi = codeValues<V>(_mm512_srli_epi32(b, 4), e2m1, e4m3);
          for (int m = 0; m < MR; ++m) {
            acc[m] = _mm512_fmadd_ps(lo, _mm512_loadu_ps(xf + m * K + k), acc[m]);
            acc[m] = _mm512_fmadd_ps(hi, _mm512_loadu_ps(xf + m * K + k + 16), acc[m]);
          }
        }
      } else {
        for (int64_t k = k0; k < k0 + gs; k += 16) {
          const __m512 v = codeValues<V>(decode16<BITS>(bytes + k / 16 * 2 * BITS, dec), e2m1, e4m3);
          for (int m = 0; m < MR; ++m) acc[m] = _mm512_fmadd_ps(v, _mm512_loadu_ps(xf + m * K + k), acc[m]);
        }
      }
      const __m512 sv = _mm512_set1_ps(rs.scale[static_cast<size_t>(g)]);
      for (int m = 0; m < MR; ++m) total[m] = _mm512_fmadd_ps(acc[m], sv, total[m]);
    }
    for (int m = 0; m < MR; ++m) {
      float biasPart = 0.0f;
      if constexpr (V == Values::Integer)
        for (int64_t g = 0; g < groups; ++g) biasPart += rs.bias[static_cast<size_t>(g)] * xsum[m * groups + g];
      outRows[m * ldo + n] = _mm512_reduce_add_ps(total[m]) + biasPart;
    }
  }
}

// x·W for MR rows of x with W [K, N] packed along N; columns [c0, c1) (multiples of 16).
template <int MR, int BITS, Values V>
void fewRowsPlain(const QuantSpec& q, Dtype dtype, int64_t K, int64_t N, const float* xf, const uint32_t* packed,
                  const void* scales, const void* biases, int64_t c0, int64_t c1, float* outRows, int64_t ldo) {
  const int64_t words = N * BITS / 32, groups = N / q.groupSize;
  const detail::CodeDecoder& dec = detail::decoderFor(BITS);
  const __m512 e2m1 = _mm512_loadu_ps(detail::kE2M1);
  const float* e4m3 = detail::CodeValues::e4m3Table();
  const int64_t width = c1 - c0;
  const int64_t g0 = c0 / q.groupSize, g1 = (c1 - 1) / q.groupSize + 1;
  std::vector<float> acc(static_cast<size_t>(MR * width), 0.0f);
  RowScales rs;
  for (int64_t k = 0; k < K; ++k) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(packed + k * words);
    rs.load(q, dtype, scales, biases, k * groups + g0, g1 - g0);
    __m512 xk[MR];
    for (int m = 0; m < MR; ++m) xk[m] = _mm512_set1_ps(xf[m * K + k]);
    for (int64_t c = c0; c < c1; c += 16) {
      const size_t g = static_cast<size_t>(c / q.groupSize - g0);
      const __m512 v = codeValues<V>(decode16<BITS>(bytes + c / 16 * 2 * BITS, dec), e2m1, e4m3);
      const __m512 w = V == Values::Integer
                           ? _mm512_fmadd_ps(v, _mm512_set1_ps(rs.scale[g]), _mm512_set1_ps(rs.bias[g]))
                           : _mm512_mul_ps(v, _mm512_set1_ps(rs.scale[g]));
      for (int m = 0; m < MR; ++m) {
        float* a = acc.data() + m * width + (c - c0);
        _mm512_storeu_ps(a, _mm512_fmadd_ps(w, xk[m], _mm512_loadu_ps(a)));
      }
    }
  }
  for (int m = 0; m < MR; ++m)
    std::memcpy(outRows + m * ldo + c0, acc.data() + m * width, static_cast<size_t>(width) * 4);
}

template <int MR, int BITS, Values V>
void fewRowsBlock(const QuantSpec& q, Dtype dtype, bool transpose, bool split, int64_t N, int64_t K, const float* xf,
                  const float* xsum, const uint32_t* packed, const void* scales, const void* biases, float* outRows) {
  if (transpose) {
    parallelFor(N, 16, [&](int64_t n0, int64_t n1) {
      if constexpr (BITS == 4) {
        if (split) {
          fewRowsTransposed<MR, BITS, V, true>(q, dtype, K, xf, xsum, packed, scales, biases, n0, n1, outRows, N);
          return;
        }
      }
      fewRowsTransposed<MR, BITS, V, false>(q, dtype, K, xf, xsum, packed, scales, biases, n0, n1, outRows, N);
    });
  } else {
    parallelFor(N / 16, 8, [&](int64_t b0, int64_t b1) {
      fewRowsPlain<MR, BITS, V>(q, dtype, K, N, xf, packed, scales, biases, b0 * 16, b1 * 16, outRows, N);
    });
  }
}

template <int MR>
void fewRowsDispatch(const QuantSpec& q, Dtype dtype, bool transpose, bool split, int64_t N, int64_t K, const float* xf,
                     const float* xsum, const uint32_t* packed, const void* scales, const void* biases,
                     float* outRows) {
  switch (q.mode) {
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Nvfp4:
      fewRowsBlock<MR, 4, Values::E2M1>(q, dtype, transpose, split, N, K, xf, xsum, packed, scales, biases, outRows);
      return;
    case QuantizationMode::Mxfp8:
      fewRowsBlock<MR, 8, Values::E4M3>(q, dtype, transpose, split, N, K, xf, xsum, packed, scales, biases, outRows);
      return;
    default:
      break;
  }
  switch (q.bits) {
    case 2:
      fewRowsBlock<MR, 2, Values::Integer>(q, dtype, transpose, split, N, K, xf, xsum, packed, scales, biases, outRows);
      break;
    case 3:
      fewRowsBlock<MR, 3, Values::Integer>(q, dtype, transpose, split, N, K, xf, xsum, packed, scales, biases, outRows);
      break;
    case 4:
      fewRowsBlock<MR, 4, Values::Integer>(q, dtype, transpose, split, N, K, xf, xsum, packed, scales, biases, outRows);
      break;
    case 5:
      fewRowsBlock<MR, 5, Values::Integer>(q, dtype, transpose, split, N, K, xf, xsum, packed, scales, biases, outRows);
      break;
    case 6:
      fewRowsBlock<MR, 6, Values::Integer>(q, dtype, transpose, split, N, K, xf, xsum, packed, scales, biases, outRows);
      break;
    default:
      fewRowsBlock<MR, 8, Values::Integer>(q, dtype, transpose, split, N, K, xf, xsum, packed, scales, biases, outRows);
      break;
  }
}

void fewRows(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
             const uint32_t* packed, const void* scales, const void* biases, void* out) {
  const int bits = codeBits(q);
  const bool split = transpose && bits == 4 && q.groupSize >= 32 && q.mode != QuantizationMode::Nvfp4;
  std::vector<float> xf(static_cast<size_t>(M * K));
  detail::toFloats(dtype, x, M * K, xf.data());
  std::vector<float> xsum;
  if (transpose && q.mode == QuantizationMode::Affine) {
    const int64_t groups = K / q.groupSize;
    xsum.assign(static_cast<size_t>(M * groups), 0.0f);
    for (int64_t m = 0; m < M; ++m)
      for (int64_t g = 0; g < groups; ++g) {
        float s = 0.0f;
        for (int64_t k = 0; k < q.groupSize; ++k) s += xf[static_cast<size_t>(m * K + g * q.groupSize + k)];
        xsum[static_cast<size_t>(m * groups + g)] = s;
      }
  }
  if (split) {
    // Within each 32 codes, even elements first, then odd ones: the order nibbles come out of a byte.
    std::vector<float> reordered(xf.size());
    for (int64_t m = 0; m < M; ++m)
      for (int64_t c = 0; c < K; c += 32)
        for (int j = 0; j < 16; ++j) {
          reordered[static_cast<size_t>(m * K + c + j)] = xf[static_cast<size_t>(m * K + c + 2 * j)];
          reordered[static_cast<size_t>(m * K + c + 16 + j)] = xf[static_cast<size_t>(m * K + c + 2 * j + 1)];
        }
    xf.swap(reordered);
  }
  std::vector<float> result(static_cast<size_t>(M * N));
  for (int64_t m0 = 0; m0 < M; m0 += 4) {
    const int64_t mr = std::min<int64_t>(4, M - m0);
    const float* xb = xf.data() + m0 * K;
    const float* sb = xsum.empty() ? nullptr : xsum.data() + m0 * (K / q.groupSize);
    float* ob = result.data() + m0 * N;
    switch (mr) {
      case 1:
        fewRowsDispatch<1>(q, dtype, transpose, split, N, K, xb, sb, packed, scales, biases, ob);
        break;
      case 2:
        fewRowsDispatch<2>(q, dtype, transpose, split, N, K, xb, sb, packed, scales, biases, ob);
        break;
      case 3:
        fewRowsDispatch<3>(q, dtype, transpose, split, N, K, xb, sb, packed, scales, biases, ob);
        break;
      default:
        fewRowsDispatch<4>(q, dtype, transpose, split, N, K, xb, sb, packed, scales, biases, ob);
        break;
    }
  }
  detail::fromFloats(dtype, result.data(), M * N, out);
}
#endif

}  // namespace

void quantizedMatmul(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                     const uint32_t* packed, const void* scales, const void* biases, void* out) {
  detail::checkSpec(q, transpose ? K : N);
  if (M <= 0 || N <= 0) return;
#if defined(TENSOR_BACKEND_CODE_DECODER)
  if (M <= kFewRows) {
    fewRows(q, dtype, transpose, M, N, K, x, packed, scales, biases, out);
    return;
  }
#endif
  tiledProduct(q, dtype, transpose, M, N, K, x, packed, scales, biases, out);
}

}  // namespace tensor::backend
