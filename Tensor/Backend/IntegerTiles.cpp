// Products of many rows of x with affine 8- and 4-bit weights (x.Wᵀ) in integer lanes, on the
// AVX2 level and on the AVX-512 level with VNNI where oneDNN has no AMX products. Each row of x is
// rounded to int8 per group once per call, as the few-row form rounds it (IntegerRows.cpp); the
// weight is cut into column tiles, and each task lays its tile's codes out four to a column and
// sixteen columns to a block, so that one vector holds four codes of its columns and meets four
// codes of a row of x broadcast, each group's products summed per result in int32, which is then
// scaled once per group:
//   out = Σ_g wscale_g·s_g·Σ c·q + bias_g·s_g·Σ q
// (s the row's activation scale, q its rounded values), the dequantized weight times the rounded
// x up to float32 rounding.
// AVX2: vpmaddubsw and vpmaddwd, which add pairs of products in int16: 8-bit codes are taken less
// 128, their magnitudes (at most 128) as the unsigned operand and their signs moved onto q, and the
// 128·Σq is added to each group's integer sum (in floats with the bias it left a residue where a
// row of zeros must give 0); 4-bit codes meet q as they are. That is 32 products a multiply where
// the float tiles' products take 8, which pays on AVX2.
// VNNI: vpdpbusd sums four products of unsigned codes and signed q into int32 at once, codes of
// either width as they are, sixteen columns a vector: twice the products an instruction of the
// bf16 dot product (vdpbf16ps) that the float tiles would run on oneDNN. Where oneDNN multiplies
// bf16 in AMX tiles those are faster than either, and the float tiles stay.
#include "Tensor/Backend/IntegerTiles.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "Tensor/Backend/IntegerRows.h"
#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL::detail {

#if !defined(__AVX512F__) || defined(__AVX512VNNI__)
namespace {

constexpr int kBlock = 16;  // columns of a block: two vectors of eight, or one of sixteen
#if defined(__AVX512VNNI__)
constexpr bool kVnni = true;
constexpr int kMaxRows = 6;    // rows of x against two blocks at once (their sums fill the registers)
constexpr int kBlocksAtOnce = 2;
#else
constexpr bool kVnni = false;
constexpr int kMaxRows = 3;  // rows of x against a block at once
constexpr int kBlocksAtOnce = 1;
#endif
constexpr int64_t kTasks = 32;  // tasks wanted per product

// What every task reads: x rounded (rows of K bytes), its scales, s·Σq and Σq per group (rows of
// `groups`), the weight and where the result goes.
struct TileJob {
  int bits = 8;
  int64_t M = 0, N = 0, K = 0, gs = 64, groups = 0;
  Dtype dtype = Dtype::Float32;
  const int8_t* q = nullptr;
  const float* xs = nullptr;
  const float* sums = nullptr;
  const int32_t* counts = nullptr;
  const uint32_t* packed = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  void* out = nullptr;
};

// A tile of `width` columns (a multiple of kBlock·kBlocksAtOnce) from column n0 as the kernel reads
// it: per block, for every four codes k..k+3 the sixteen columns' four codes (8-bit on AVX2: less
// 128; past N: zeros);
// per group, the columns' scales and biases as floats, rows of `width`.
struct Tile {
  int64_t n0 = -1, width = 0;
  std::vector<int8_t> codes;
  std::vector<float> scale, bias;
};

// Eight rows of eight 32-bit values transposed in place.
inline void transpose8(__m256i (&r)[8]) {
  __m256i a[8], b[8];
  for (int i = 0; i < 4; ++i) {
    a[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    a[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    b[4 * i] = _mm256_unpacklo_epi64(a[4 * i], a[4 * i + 2]);
    b[4 * i + 1] = _mm256_unpackhi_epi64(a[4 * i], a[4 * i + 2]);
    b[4 * i + 2] = _mm256_unpacklo_epi64(a[4 * i + 1], a[4 * i + 3]);
    b[4 * i + 3] = _mm256_unpackhi_epi64(a[4 * i + 1], a[4 * i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(b[i], b[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(b[i], b[i + 4], 0x31);
  }
}

// 32 codes k..k+31 of weight row n as bytes (8-bit on AVX2: less 128), or zeros past N.
inline __m256i rowCodes(const TileJob& j, int64_t n, int64_t k) {
  if (n >= j.N) return _mm256_setzero_si256();
  const auto* row = reinterpret_cast<const uint8_t*>(j.packed) + n * (j.K * j.bits / 8);
  if (j.bits == 8) {
    const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + k));
    return kVnni ? codes : _mm256_xor_si256(codes, _mm256_set1_epi8(-128));
  }
  // A byte's low nibble is the even code, its high nibble the odd one.
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 2));
  const __m128i lo = _mm_and_si128(b, _mm_set1_epi8(15)), hi = _mm_and_si128(_mm_srli_epi16(b, 4), _mm_set1_epi8(15));
  return _mm256_set_m128i(_mm_unpackhi_epi8(lo, hi), _mm_unpacklo_epi8(lo, hi));
}

void packTile(const TileJob& j, int64_t n0, int64_t width, Tile& t) {
  t.n0 = n0;
  t.width = width;
  t.codes.resize(static_cast<size_t>(width * j.K));
  for (int64_t b = 0; b < width / kBlock; ++b) {
    int8_t* to = t.codes.data() + b * kBlock * j.K;
    for (int64_t k = 0; k < j.K; k += 32)
      for (int half = 0; half < 2; ++half) {
        // Eight columns' 32 codes, turned into eight vectors of four codes of each column.
        __m256i r[8];
        for (int i = 0; i < 8; ++i) r[i] = rowCodes(j, n0 + b * kBlock + half * 8 + i, k);
        transpose8(r);
        for (int i = 0; i < 8; ++i)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + (k / 4 + i) * 64 + half * 32), r[i]);
      }
  }
  t.scale.assign(static_cast<size_t>(j.groups * width), 0.0f);
  t.bias.assign(t.scale.size(), 0.0f);
  const size_t es = elementSize(j.dtype);
  thread_local std::vector<float> row;
  row.resize(static_cast<size_t>(j.groups));
  for (int64_t c = 0; c < width && n0 + c < j.N; ++c) {
    const size_t at = static_cast<size_t>((n0 + c) * j.groups) * es;
    toFloats(j.dtype, static_cast<const char*>(j.scales) + at, j.groups, row.data());
    for (int64_t g = 0; g < j.groups; ++g) t.scale[static_cast<size_t>(g * width + c)] = row[static_cast<size_t>(g)];
    if (j.biases) {
      toFloats(j.dtype, static_cast<const char*>(j.biases) + at, j.groups, row.data());
      for (int64_t g = 0; g < j.groups; ++g) t.bias[static_cast<size_t>(g * width + c)] = row[static_cast<size_t>(g)];
    }
  }
}

#if defined(__AVX512VNNI__)
// Rows m0..m0+MR-1 of x against blocks b and b + 1 of the tile: their 32 results per row into out
// (rows of 2·kBlock floats).
template <int MR>
void blockRows(const TileJob& j, const Tile& t, int64_t b, int64_t m0, float (&out)[kMaxRows][kBlocksAtOnce * kBlock]) {
  const int64_t quads = j.gs / 4;
  const int8_t* codes = t.codes.data() + b * kBlock * j.K;
  const int8_t* next = codes + kBlock * j.K;
  const int8_t* q[MR];
  for (int m = 0; m < MR; ++m) q[m] = j.q + (m0 + m) * j.K;
  __m512 c[MR][2];
  for (int m = 0; m < MR; ++m) c[m][0] = c[m][1] = _mm512_setzero_ps();
  for (int64_t g = 0; g < j.groups; ++g) {
    __m512i acc[MR][2];
    for (int m = 0; m < MR; ++m) acc[m][0] = acc[m][1] = _mm512_setzero_si512();
    for (int64_t p = g * quads; p < (g + 1) * quads; ++p) {
      const __m512i d0 = _mm512_loadu_si512(codes + p * 64), d1 = _mm512_loadu_si512(next + p * 64);
      for (int m = 0; m < MR; ++m) {
        int32_t v;
        std::memcpy(&v, q[m] + p * 4, 4);
        const __m512i a = _mm512_set1_epi32(v);
        acc[m][0] = _mm512_dpbusd_epi32(acc[m][0], d0, a);
        acc[m][1] = _mm512_dpbusd_epi32(acc[m][1], d1, a);
      }
    }
    const float* ws = t.scale.data() + g * t.width + b * kBlock;
    const float* bs = t.bias.data() + g * t.width + b * kBlock;
    for (int m = 0; m < MR; ++m) {
      const size_t at = static_cast<size_t>((m0 + m) * j.groups + g);
      const __m512 s = _mm512_set1_ps(j.xs[at]), total = _mm512_set1_ps(j.sums[at]);
      for (int h = 0; h < 2; ++h)
        c[m][h] = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(acc[m][h]), s), _mm512_loadu_ps(ws + kBlock * h),
                                  _mm512_fmadd_ps(_mm512_loadu_ps(bs + kBlock * h), total, c[m][h]));
    }
  }
  for (int m = 0; m < MR; ++m) {
    _mm512_storeu_ps(out[m], c[m][0]);
    _mm512_storeu_ps(out[m] + kBlock, c[m][1]);
  }
}
#else
// Rows m0..m0+MR-1 of x against block b of the tile: the block's sixteen results per row into out
// (rows of kBlock floats).
template <int MR, int BITS>
void blockRows(const TileJob& j, const Tile& t, int64_t b, int64_t m0, float (&out)[kMaxRows][kBlocksAtOnce * kBlock]) {
  const int64_t quads = j.gs / 4;
  const int8_t* codes = t.codes.data() + b * kBlock * j.K;
  const int8_t* q[MR];
  for (int m = 0; m < MR; ++m) q[m] = j.q + (m0 + m) * j.K;
  const __m256i ones = _mm256_set1_epi16(1);
  __m256 c[MR][2];
  for (int m = 0; m < MR; ++m) c[m][0] = c[m][1] = _mm256_setzero_ps();
  // Four codes of row m of x, broadcast.
  auto four = [&](int m, int64_t p) SV_INLINE {
    int32_t v;
    std::memcpy(&v, q[m] + p * 4, 4);
    return _mm256_set1_epi32(v);
  };
  for (int64_t g = 0; g < j.groups; ++g) {
    __m256i acc[MR][2];
    for (int m = 0; m < MR; ++m) acc[m][0] = acc[m][1] = _mm256_setzero_si256();
    if constexpr (BITS == 8) {
      for (int64_t p = g * quads; p < (g + 1) * quads; ++p) {
        const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + p * 64));
        const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + p * 64 + 32));
        const __m256i u0 = _mm256_abs_epi8(d0), u1 = _mm256_abs_epi8(d1);
        for (int m = 0; m < MR; ++m) {
          const __m256i a = four(m, p);
          acc[m][0] = _mm256_add_epi32(acc[m][0], _mm256_madd_epi16(_mm256_maddubs_epi16(u0, _mm256_sign_epi8(a, d0)), ones));
          acc[m][1] = _mm256_add_epi32(acc[m][1], _mm256_madd_epi16(_mm256_maddubs_epi16(u1, _mm256_sign_epi8(a, d1)), ones));
        }
      }
      for (int m = 0; m < MR; ++m) {
        const __m256i offset = _mm256_set1_epi32(128 * j.counts[(m0 + m) * j.groups + g]);
        acc[m][0] = _mm256_add_epi32(acc[m][0], offset);
        acc[m][1] = _mm256_add_epi32(acc[m][1], offset);
      }
    } else {
      for (int64_t p0 = g * quads; p0 < (g + 1) * quads; p0 += 8) {
        // A pair of 4-bit products is at most 2·15·127: eight quads' pairs add up in int16.
        __m256i pairs[MR][2];
        for (int m = 0; m < MR; ++m) pairs[m][0] = pairs[m][1] = _mm256_setzero_si256();
        for (int64_t p = p0; p < p0 + 8; ++p) {
          const __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + p * 64));
          const __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + p * 64 + 32));
          for (int m = 0; m < MR; ++m) {
            const __m256i a = four(m, p);
            pairs[m][0] = _mm256_add_epi16(pairs[m][0], _mm256_maddubs_epi16(d0, a));
            pairs[m][1] = _mm256_add_epi16(pairs[m][1], _mm256_maddubs_epi16(d1, a));
          }
        }
        for (int m = 0; m < MR; ++m)
          for (int h = 0; h < 2; ++h) acc[m][h] = _mm256_add_epi32(acc[m][h], _mm256_madd_epi16(pairs[m][h], ones));
      }
    }
    const float* ws = t.scale.data() + g * t.width + b * kBlock;
    const float* bs = t.bias.data() + g * t.width + b * kBlock;
    for (int m = 0; m < MR; ++m) {
      const size_t at = static_cast<size_t>((m0 + m) * j.groups + g);
      const __m256 s = _mm256_set1_ps(j.xs[at]), total = _mm256_set1_ps(j.sums[at]);
      for (int h = 0; h < 2; ++h)
        c[m][h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[m][h]), _mm256_mul_ps(_mm256_loadu_ps(ws + 8 * h), s),
                                  _mm256_fmadd_ps(_mm256_loadu_ps(bs + 8 * h), total, c[m][h]));
    }
  }
  for (int m = 0; m < MR; ++m) {
    _mm256_storeu_ps(out[m], c[m][0]);
    _mm256_storeu_ps(out[m] + 8, c[m][1]);
  }
}

#endif

template <int MR, int BITS>
void rowsOf(const TileJob& j, const Tile& t, int64_t b, int64_t m0, float (&out)[kMaxRows][kBlocksAtOnce * kBlock]) {
#if defined(__AVX512VNNI__)
  blockRows<MR>(j, t, b, m0, out);  // codes of either width meet q alike
#else
  blockRows<MR, BITS>(j, t, b, m0, out);
#endif
}

// Rows [m0, m1) of x against the whole tile, into out.
template <int BITS>
void tileRows(const TileJob& j, const Tile& t, int64_t m0, int64_t m1) {
  const size_t es = elementSize(j.dtype);
  constexpr int64_t kStep = kBlocksAtOnce * kBlock;
  float sums[kMaxRows][kStep];
  for (int64_t m = m0; m < m1; m += kMaxRows) {
    const int rows = static_cast<int>(std::min<int64_t>(kMaxRows, m1 - m));
    for (int64_t b = 0; b < t.width / kBlock && t.n0 + b * kBlock < j.N; b += kBlocksAtOnce) {
      [&]<int... R>(std::integer_sequence<int, R...>) {
        // The kernel for this many rows.
        (void)((rows == R + 1 && (rowsOf<R + 1, BITS>(j, t, b, m, sums), true)) || ...);
      }(std::make_integer_sequence<int, kMaxRows>{});
      const int64_t n = t.n0 + b * kBlock, valid = std::min<int64_t>(kStep, j.N - n);
      for (int r = 0; r < rows; ++r)
        fromFloats(j.dtype, sums[r], valid, static_cast<char*>(j.out) + static_cast<size_t>((m + r) * j.N + n) * es);
    }
  }
}

}  // namespace

bool integerTilesFit(const QuantSpec& q, bool transpose) {
  return transpose && q.mode == QuantizationMode::Affine && (q.bits == 8 || q.bits == 4) &&
         !(kVnni && amxProducts());
}

bool integerTileProduct(const QuantSpec& q, Dtype dtype, int64_t M, int64_t N, int64_t K, const void* x,
                        const uint32_t* packed, const void* scales, const void* biases, void* out) {
  TileJob j;
  j.bits = q.bits;
  j.M = M;
  j.N = N;
  j.K = K;
  j.gs = q.groupSize;
  j.groups = K / q.groupSize;
  j.dtype = dtype;
  // x rounded on every thread, a few rows a task, into buffers the calling thread keeps.
  thread_local std::vector<int8_t> rounded;
  thread_local std::vector<float> xs, sums;
  thread_local std::vector<int32_t> counts;
  rounded.resize(static_cast<size_t>(M * K));
  xs.resize(static_cast<size_t>(M * j.groups));
  sums.resize(xs.size());
  const bool offsets = q.bits == 8 && !kVnni;  // 8-bit codes taken less 128
  counts.resize(offsets ? xs.size() : 0);
  // (The buffers are the calling thread's: the tasks take them through j.)
  j.q = rounded.data();
  j.xs = xs.data();
  j.sums = sums.data();
  j.counts = counts.data();
  std::atomic<bool> finite{true};
  const size_t es = elementSize(dtype);
  parallelFor(M, std::max<int64_t>(1, 16384 / K), [&](int64_t m0, int64_t m1) {
    if (!roundToInt8(dtype, static_cast<const char*>(x) + static_cast<size_t>(m0 * K) * es, m1 - m0, K, j.gs, K,
                     const_cast<int8_t*>(j.q) + m0 * K, const_cast<float*>(j.xs) + m0 * j.groups, j.groups,
                     const_cast<float*>(j.sums) + m0 * j.groups,
                     offsets ? const_cast<int32_t*>(j.counts) + m0 * j.groups : nullptr))
      finite = false;
  });
  if (!finite) return false;
  j.packed = packed;
  j.scales = scales;
  j.biases = biases;
  j.out = out;
  // Column tiles whose codes (a byte each) take about 256 KiB, within the second-level cache,
  // split by rows too where there are few of them; the partition depends only on the shape, so
  // results do not depend on the thread count.
  constexpr int64_t kStep = kBlocksAtOnce * kBlock;
  const int64_t width =
      std::clamp<int64_t>((int64_t{256} << 10) / K / kStep * kStep, kStep, (N + kStep - 1) / kStep * kStep);
  const int64_t tiles = (N + width - 1) / width;
  const int64_t rowBlocks = std::clamp<int64_t>((kTasks + tiles - 1) / tiles, 1, std::max<int64_t>(1, M / 48));
  const int64_t rowStep = (M + rowBlocks - 1) / rowBlocks;
  parallelFor(tiles * rowBlocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local Tile tile;
    tile.n0 = -1;  // a tile packed by an earlier product is not this one's
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t n0 = t / rowBlocks * width, m0 = t % rowBlocks * rowStep, m1 = std::min(M, m0 + rowStep);
      if (m0 >= m1) continue;
      if (tile.n0 != n0) packTile(j, n0, width, tile);
      if (j.bits == 8)
        tileRows<8>(j, tile, m0, m1);
      else
        tileRows<4>(j, tile, m0, m1);
    }
  });
  return true;
}

#else

bool integerTilesFit(const QuantSpec&, bool) { return false; }

bool integerTileProduct(const QuantSpec&, Dtype, int64_t, int64_t, int64_t, const void*, const uint32_t*, const void*,
                        const void*, void*) {
  return false;
}

#endif

}  // namespace tensor::backend::SV_LEVEL::detail
