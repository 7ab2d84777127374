// Expanding quantized weight tiles into a packed product's layout. Codes are decoded a block of 16
// rows at a time into a buffer of a few KiB and moved into place 16×16 at a time, so the tile is
// written once, in the order the product reads it.
#include "Tensor/Backend/TilePacking.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "Tensor/Backend/QuantFormats.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL::detail {

namespace {

#if defined(__AVX512F__)
// Stores the transpose of the 16×16 32-bit block held in r: dst row c gets column c of r.
inline void transposeAndStore(__m512i (&r)[16], uint32_t* dst, int64_t dstStride) {
  __m512i t[16];
  // Within each 128-bit lane: 4×4 transposes of rows 4g..4g+3 (t[4g + j] lane L = column 4L + j).
  for (int g = 0; g < 4; ++g) {
    const __m512i* a = r + 4 * g;
    const __m512i ab0 = _mm512_unpacklo_epi32(a[0], a[1]), ab1 = _mm512_unpackhi_epi32(a[0], a[1]);
    const __m512i cd0 = _mm512_unpacklo_epi32(a[2], a[3]), cd1 = _mm512_unpackhi_epi32(a[2], a[3]);
    t[4 * g + 0] = _mm512_unpacklo_epi64(ab0, cd0);
    t[4 * g + 1] = _mm512_unpackhi_epi64(ab0, cd0);
    t[4 * g + 2] = _mm512_unpacklo_epi64(ab1, cd1);
    t[4 * g + 3] = _mm512_unpackhi_epi64(ab1, cd1);
  }
  // Gather lane L of the four groups into output row 4L + j.
  for (int j = 0; j < 4; ++j) {
    const __m512i a = _mm512_shuffle_i32x4(t[j], t[4 + j], 0x88), b = _mm512_shuffle_i32x4(t[j], t[4 + j], 0xDD);
    const __m512i c = _mm512_shuffle_i32x4(t[8 + j], t[12 + j], 0x88),
                  d = _mm512_shuffle_i32x4(t[8 + j], t[12 + j], 0xDD);
    _mm512_storeu_si512(dst + (0 + j) * dstStride, _mm512_shuffle_i32x4(a, c, 0x88));
    _mm512_storeu_si512(dst + (8 + j) * dstStride, _mm512_shuffle_i32x4(a, c, 0xDD));
    _mm512_storeu_si512(dst + (4 + j) * dstStride, _mm512_shuffle_i32x4(b, d, 0x88));
    _mm512_storeu_si512(dst + (12 + j) * dstStride, _mm512_shuffle_i32x4(b, d, 0xDD));
  }
}
#endif

// Columns of k decoded at a time: a multiple of every group size.
constexpr int64_t kChunk = 128;
// Widest column tile the non-transposed packing decodes in one row buffer.
constexpr int64_t kMaxTileColumns = 1024;

size_t scaleBytes(const QuantizedOperand& w) {
  return w.q.mode == QuantizationMode::Affine ? elementSize(w.scaleDtype) : 1;
}

// Rows [r0, r0 + rows) and code columns [c0, c0 + cols) of the packed matrix (rows of `width`
// codes) into `out` with row stride `ld` elements of `tileType`.
void decodeBlock(const QuantizedOperand& w, Dtype tileType, int64_t width, int64_t r0, int64_t rows, int64_t c0,
                 int64_t cols, void* out, int64_t ld) {
  const int bits = codeBits(w.q);
  const int64_t words = width * bits / 32, groups = width / w.q.groupSize;
  const size_t ses = scaleBytes(w);
  const size_t s0 = static_cast<size_t>(r0 * groups + c0 / w.q.groupSize) * ses;
  dequantizeStrided(w.q, w.scaleDtype, tileType, rows, cols, w.packed + r0 * words + c0 * bits / 32, words,
                    static_cast<const char*>(w.scales) + s0,
                    w.biases ? static_cast<const char*>(w.biases) + s0 : nullptr, groups, out, ld);
}

// W [N, K]: tile row n is weight row n0 + n. Blocks of 16 rows × kChunk codes are decoded, then
// each 16 rows × 16 runs (a run is kInner consecutive k, 32 bits) is transposed into place.
void packTransposed(const QuantizedOperand& w, Dtype tileType, int64_t n0, int64_t k0, const PackedLayout& L,
                    void* tile) {
  const int64_t nt = L.N, K = w.K;
  if (!L.blocked) {
    decodeBlock(w, tileType, K, n0, nt, k0, L.K, tile, L.K);
    return;
  }
  const int64_t runsPerRow = kChunk / L.kInner;  // 32-bit units in a row of the block
  alignas(64) uint32_t block[16 * kChunk];
  auto* out = static_cast<uint32_t*>(tile);
  for (int64_t r0 = 0; r0 < nt; r0 += 16) {
    const int64_t rows = std::min<int64_t>(16, nt - r0);
    for (int64_t k0 = 0; k0 < K; k0 += kChunk) {
      const int64_t kc = std::min(kChunk, K - k0);
      decodeBlock(w, tileType, K, n0 + r0, rows, k0, kc, block, kChunk);
      const int64_t used = (kc + L.kInner - 1) / L.kInner, padded = (used + 15) / 16 * 16;
      for (int64_t r = 0; r < 16; ++r) {
        const int64_t from = r < rows ? used : 0;
        if (from < padded) std::memset(block + r * runsPerRow + from, 0, static_cast<size_t>(padded - from) * 4);
      }
      for (int64_t u0 = 0; u0 < padded; u0 += 16) {
        const int64_t k = k0 + u0 * L.kInner;
        transpose16x16(block + u0, runsPerRow, out + L.offset(k, r0) / L.kInner, L.nBlock);
      }
    }
  }
}

// W [K, N] packed along N: tile column n is weight column n0 + n. Each run of kInner weight rows is
// decoded across the tile and stored row by row (float32) or interleaved in bf16 pairs.
void packPlainOrder(const QuantizedOperand& w, Dtype tileType, int64_t n0, int64_t k0, const PackedLayout& L,
                    void* tile) {
  const int64_t nt = L.N, K = w.K, N = w.N;
  const size_t es = elementSize(tileType);
  alignas(64) uint32_t rows[2][kMaxTileColumns];
  auto* bytes = static_cast<char*>(tile);
  if (!L.blocked && !L.nMajor) {
    decodeBlock(w, tileType, N, k0, L.K, n0, nt, tile, nt);
    return;
  }
  if (!L.blocked || nt > kMaxTileColumns) {
    std::vector<char> row(static_cast<size_t>(nt) * es);
    for (int64_t k = 0; k < L.K; ++k) {
      decodeBlock(w, tileType, N, k0 + k, 1, n0, nt, row.data(), nt);
      for (int64_t n = 0; n < nt; ++n)
        std::memcpy(bytes + static_cast<size_t>(L.offset(k, n)) * es, row.data() + static_cast<size_t>(n) * es, es);
    }
    return;
  }
  const int64_t width = (nt + 15) / 16 * 16;
  for (int64_t k = 0; k < K; k += L.kInner) {
    for (int64_t j = 0; j < L.kInner; ++j) {
      std::memset(rows[j], 0, static_cast<size_t>(width) * 4);
      if (k + j < K) decodeBlock(w, tileType, N, k + j, 1, n0, nt, rows[j], nt);
    }
    for (int64_t c = 0; c < width; c += 16) {
      char* dst = bytes + static_cast<size_t>(L.offset(k, c)) * es;
      if (L.kInner == 1) {
        std::memcpy(dst, reinterpret_cast<const char*>(rows[0]) + c * 4, 64);
        continue;
      }
      // bf16 pairs: (row k, row k + 1) of each column side by side.
      const auto* a = reinterpret_cast<const uint16_t*>(rows[0]) + c;
      const auto* b = reinterpret_cast<const uint16_t*>(rows[1]) + c;
#if defined(__AVX512F__)
      const __m512i lo = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)));
      const __m512i hi = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
      _mm512_storeu_si512(dst, _mm512_or_si512(lo, _mm512_slli_epi32(hi, 16)));
#else
      auto* d = reinterpret_cast<uint32_t*>(dst);
      for (int i = 0; i < 16; ++i) d[i] = static_cast<uint32_t>(a[i]) | static_cast<uint32_t>(b[i]) << 16;
#endif
    }
  }
}

#if defined(TENSOR_BACKEND_CODE_DECODER)
// The fast packing: codes are decoded in registers, 16 weight rows at a time, and transposed into
// place without passing through memory. Scales and biases of the tile are widened to float once.
struct TileScales {
  std::vector<float> scale, bias;
  // Rows [r0, r0 + rows) of the scale matrix (rows of `groups` entries).
  void load(const QuantizedOperand& w, int64_t r0, int64_t rows, int64_t groups) {
    const size_t n = static_cast<size_t>(rows * groups);
    scale.resize(n);
    if (w.q.mode == QuantizationMode::Affine) {
      const size_t es = elementSize(w.scaleDtype), at = static_cast<size_t>(r0 * groups) * es;
      toFloats(w.scaleDtype, static_cast<const char*>(w.scales) + at, static_cast<int64_t>(n), scale.data());
      bias.assign(n, 0.0f);
      if (w.biases)
        toFloats(w.scaleDtype, static_cast<const char*>(w.biases) + at, static_cast<int64_t>(n), bias.data());
    } else {
      const float* table = fpScaleTable(w.q.mode);
      const auto* codes = static_cast<const uint8_t*>(w.scales) + r0 * groups;
      for (size_t i = 0; i < n; ++i) scale[i] = table[codes[i]];
    }
  }
};

template <CodeKind V>
inline __m512 scaled(__m512 v, const float* scale, const float* bias, int64_t g) {
  if constexpr (V == CodeKind::Integer)
    return _mm512_fmadd_ps(v, _mm512_set1_ps(scale[g]), _mm512_set1_ps(bias[g]));
  else
    return _mm512_mul_ps(v, _mm512_set1_ps(scale[g]));
}

// 32 bf16 values as 16 pairs (k, k + 1) in natural order: lanes of a get k..k+15, of b k+16..k+31.
inline __m512i bf16Pairs(__m512 a, __m512 b) {
#if defined(__AVX512BF16__)
  return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(b, a));
#else
  return _mm512_inserti64x4(_mm512_castsi256_si512(toBf16(a)), toBf16(b), 1);
#endif
}

// W [N, K] into a blocked layout: bf16 (pairs of k, 32 k per step) or float32 (16 k per step).
template <int BITS, CodeKind V, bool BF16>
void packTransposedFast(const QuantizedOperand& w, int64_t n0, const PackedLayout& L, void* tile) {
  const int64_t nt = L.N, K = w.K, groups = K / w.q.groupSize, rowBytes = K * BITS / 8;
  const int shift = std::countr_zero(static_cast<unsigned>(w.q.groupSize));  // group sizes are powers of two
  thread_local TileScales ts;
  ts.load(w, n0, nt, groups);
  const auto* codes = reinterpret_cast<const uint8_t*>(w.packed) + n0 * rowBytes;
  auto* out = static_cast<uint32_t*>(tile);
  constexpr int64_t step = BF16 ? 32 : 16;
  // One row's values for k..k+step-1 as 32-bit lanes (bf16 pairs, or floats).
  auto rowValues = [&](int64_t r, int64_t k) SV_INLINE {
    const uint8_t* row = codes + r * rowBytes;
    const float* sc = ts.scale.data() + r * groups;
    const float* bi = V == CodeKind::Integer ? ts.bias.data() + r * groups : nullptr;
    const int64_t g0 = k >> shift;
    if constexpr (BF16) {
      __m512 a, b = _mm512_setzero_ps();
      if (k + 32 <= K) {
        __m512i c0, c1;
        codes32<BITS>(row, k, c0, c1);
        a = scaled<V>(codeFloats<V>(c0), sc, bi, g0);
        b = scaled<V>(codeFloats<V>(c1), sc, bi, (k + 16) >> shift);
      } else {  // the last 16 of a K that is an odd multiple of 16
        a = scaled<V>(codeFloats<V>(codes16<BITS>(row, k)), sc, bi, g0);
      }
      return bf16Pairs(a, b);
    } else {
      return _mm512_castps_si512(scaled<V>(codeFloats<V>(codes16<BITS>(row, k)), sc, bi, g0));
    }
  };
  for (int64_t r0 = 0; r0 < nt; r0 += 16) {
    const int rows = static_cast<int>(std::min<int64_t>(16, nt - r0));
    for (int64_t k = 0; k < K; k += step) {
      __m512i block[16];
      if (rows == 16) {
#pragma GCC unroll 16
        for (int r = 0; r < 16; ++r) block[r] = rowValues(r0 + r, k);
      } else {
        for (int r = 0; r < 16; ++r) block[r] = r < rows ? rowValues(r0 + r, k) : _mm512_setzero_si512();
      }
      transposeAndStore(block, out + L.offset(k, r0) / L.kInner, L.nBlock);
    }
  }
}

// W [K, N] with codes along N into a blocked layout: 16 columns of one run of k at a time.
template <int BITS, CodeKind V, bool BF16>
void packPlainOrderFast(const QuantizedOperand& w, int64_t n0, const PackedLayout& L, void* tile) {
  const int64_t nt = L.N, K = w.K, N = w.N, gs = w.q.groupSize, groups = N / gs, rowBytes = N * BITS / 8;
  const auto* codes = reinterpret_cast<const uint8_t*>(w.packed);
  const float* fpScales = V == CodeKind::Integer ? nullptr : fpScaleTable(w.q.mode);
  auto* out = static_cast<char*>(tile);
  // Columns are whole groups of 16 or more (N and the tile start are multiples of the group size).
  auto values = [&](int64_t k, int64_t c) SV_INLINE {
    if (k >= K || c >= nt) return _mm512_setzero_ps();
    const int64_t g = k * groups + (n0 + c) / gs;
    const __m512 v = codeFloats<V>(codes16<BITS>(codes + k * rowBytes, n0 + c));
    if constexpr (V == CodeKind::Integer) {
      const float b = w.biases ? toFloat(w.scaleDtype, w.biases, g) : 0.0f;
      return _mm512_fmadd_ps(v, _mm512_set1_ps(toFloat(w.scaleDtype, w.scales, g)), _mm512_set1_ps(b));
    } else {
      return _mm512_mul_ps(v, _mm512_set1_ps(fpScales[static_cast<const uint8_t*>(w.scales)[g]]));
    }
  };
  const int64_t width = (nt + 15) / 16 * 16;
  for (int64_t k = 0; k < K; k += L.kInner)
    for (int64_t c = 0; c < width; c += 16) {
      char* dst = out + static_cast<size_t>(L.offset(k, c)) * (BF16 ? 2 : 4);
      if constexpr (BF16) {
        const __m512i lo = _mm512_cvtepu16_epi32(toBf16(values(k, c)));
        const __m512i hi = _mm512_cvtepu16_epi32(toBf16(values(k + 1, c)));
        _mm512_storeu_si512(dst, _mm512_or_si512(lo, _mm512_slli_epi32(hi, 16)));
      } else {
        _mm512_storeu_ps(reinterpret_cast<float*>(dst), values(k, c));
      }
    }
}

template <int BITS, CodeKind V>
bool packFastAs(const QuantizedOperand& w, Dtype tileType, int64_t n0, const PackedLayout& L, void* tile) {
  const bool bf16 = tileType == Dtype::BFloat16;
  if (w.transpose) {
    if (bf16)
      packTransposedFast<BITS, V, true>(w, n0, L, tile);
    else
      packTransposedFast<BITS, V, false>(w, n0, L, tile);
  } else {
    if (bf16)
      packPlainOrderFast<BITS, V, true>(w, n0, L, tile);
    else
      packPlainOrderFast<BITS, V, false>(w, n0, L, tile);
  }
  return true;
}

// True when the fast packing handled the tile.
bool packFast(const QuantizedOperand& w, Dtype tileType, int64_t n0, const PackedLayout& L, void* tile) {
  if (!L.blocked || L.kInner != (tileType == Dtype::BFloat16 ? 2 : 1)) return false;
  switch (w.q.mode) {
    case QuantizationMode::Mxfp4:
    case QuantizationMode::Nvfp4:
      return packFastAs<4, CodeKind::E2M1>(w, tileType, n0, L, tile);
    case QuantizationMode::Mxfp8:
      return packFastAs<8, CodeKind::E4M3>(w, tileType, n0, L, tile);
    case QuantizationMode::Affine:
      break;
  }
  switch (w.q.bits) {
    case 2:
      return packFastAs<2, CodeKind::Integer>(w, tileType, n0, L, tile);
    case 3:
      return packFastAs<3, CodeKind::Integer>(w, tileType, n0, L, tile);
    case 4:
      return packFastAs<4, CodeKind::Integer>(w, tileType, n0, L, tile);
    case 5:
      return packFastAs<5, CodeKind::Integer>(w, tileType, n0, L, tile);
    case 6:
      return packFastAs<6, CodeKind::Integer>(w, tileType, n0, L, tile);
    case 8:
      return packFastAs<8, CodeKind::Integer>(w, tileType, n0, L, tile);
    default:
      return false;
  }
}
#endif

}  // namespace

void transpose16x16(const uint32_t* src, int64_t srcStride, uint32_t* dst, int64_t dstStride) {
#if defined(__AVX512F__)
  __m512i r[16];
  for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_si512(src + i * srcStride);
  transposeAndStore(r, dst, dstStride);
#else
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) dst[c * dstStride + r] = src[r * srcStride + c];
#endif
}

void packTile(const QuantizedOperand& w, Dtype tileType, int64_t n0, int64_t k0, const PackedLayout& layout,
              void* tile) {
#if defined(TENSOR_BACKEND_CODE_DECODER)
  if (packFast(w, tileType, n0, layout, tile)) return;
#endif
  if (w.transpose)
    packTransposed(w, tileType, n0, k0, layout, tile);
  else
    packPlainOrder(w, tileType, n0, k0, layout, tile);
}

}  // namespace tensor::backend::SV_LEVEL::detail
