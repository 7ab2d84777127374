// Convolutions of channels-last maps as products whose left operand is read where it lies: output
// position t, tap u reads input position t·stride + u·dilation − pad, so a register tile of 6
// output positions × 16 output channels sums broadcast input values times packed weight rows over
// every (tap, input channel) without an im2col copy. A 2-d map is taken a line of output positions
// at a time, its taps over the kernel's input lines. A transposed 1-d convolution of stride s is s
// such convolutions, one per phase of the output positions (position o takes the taps k with
// k ≡ o + pad mod s), each written to every s-th position. A task widens the input it reads to
// float32 (zeros past the edges, so padding costs nothing) and narrows its output tile. Output
// channels past a multiple of 8 are computed against zero weights and not stored. A depthwise 1-d
// convolution (one input channel per output channel) sums its taps in lanes of 8 channels instead.
// The same source serves every level in 256-bit lanes; the wider levels send the largest
// convolutions to oneDNN (Conv.cpp).
#include "Tensor/Backend/ConvRows.h"

#include "Tensor/Backend/Lanes.h"
#include "Tensor/Backend/Simd.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL::detail {

namespace {

constexpr int kRows = 6;          // output rows of a register tile
constexpr int64_t kBlock = 16;    // output channels of a register tile (8 for a last, narrower block)
constexpr int64_t kChunk = 256;   // input channels summed per pass over a tile: its rows and weights stay in L2
constexpr int64_t kMaxTile = 96;  // output rows of a task
constexpr size_t kKeptFloats = size_t{16} << 20;  // packed weights a call may keep for the next

// A convolution over `rows` output rows of one phase: row q is output row first + q·step, and its
// tap u reads input row q·stride + u·dilation − pad (zero outside the input). Its weights are
// packed per block of output channels as [tap][input channel][block width].
struct Run {
  int64_t rows = 0, first = 0, step = 1, stride = 1, pad = 0, dilation = 1, taps = 0;
  size_t weights = 0;  // offset of the run's packed weights
};

// c [R rows, 8·V] (rows ldc apart) = (accumulate ? c : 0) + Σ over taps u and channels i < n of
// a[r·lda + tapA[u] + i] · b[u·tapB + i·8V + column].
template <int R, int V>
void tile(const float* a, int64_t lda, const int64_t* tapA, const float* b, int64_t tapB, int64_t taps, int64_t n,
          float* c, int64_t ldc, bool accumulate) {
  __m256 acc[R][V];
  unrolled<R>([&](auto r) SV_INLINE {
    unrolled<V>([&](auto v) SV_INLINE {
      acc[r][v] = accumulate ? _mm256_loadu_ps(c + r * ldc + 8 * v) : _mm256_setzero_ps();
    });
  });
  for (int64_t u = 0; u < taps; ++u) {
    const float* au = a + tapA[u];
    const float* bu = b + u * tapB;
    for (int64_t i = 0; i < n; ++i) {
      __m256 w[V];
      unrolled<V>([&](auto v) SV_INLINE { w[v] = _mm256_loadu_ps(bu + i * 8 * V + 8 * v); });
      unrolled<R>([&](auto r) SV_INLINE {
        const __m256 x = _mm256_broadcast_ss(au + r * lda + i);
        unrolled<V>([&](auto v) SV_INLINE { acc[r][v] = _mm256_fmadd_ps(x, w[v], acc[r][v]); });
      });
    }
  }
  unrolled<R>([&](auto r) SV_INLINE {
    unrolled<V>([&](auto v) SV_INLINE { _mm256_storeu_ps(c + r * ldc + 8 * v, acc[r][v]); });
  });
}

template <int V>
void tileRows(int rows, const float* a, int64_t lda, const int64_t* tapA, const float* b, int64_t tapB, int64_t taps,
              int64_t n, float* c, int64_t ldc, bool accumulate) {
  switch (rows) {
    case 6:
      return tile<6, V>(a, lda, tapA, b, tapB, taps, n, c, ldc, accumulate);
    case 5:
      return tile<5, V>(a, lda, tapA, b, tapB, taps, n, c, ldc, accumulate);
    case 4:
      return tile<4, V>(a, lda, tapA, b, tapB, taps, n, c, ldc, accumulate);
    case 3:
      return tile<3, V>(a, lda, tapA, b, tapB, taps, n, c, ldc, accumulate);
    case 2:
      return tile<2, V>(a, lda, tapA, b, tapB, taps, n, c, ldc, accumulate);
    default:
      return tile<1, V>(a, lda, tapA, b, tapB, taps, n, c, ldc, accumulate);
  }
}

// The runs of d along its last axis: one for a forward convolution, one per phase of a transposed
// one, each with the kernel index along that axis its tap u takes.
std::vector<Run> runsOf(const ConvDesc& d, std::vector<std::vector<int64_t>>& tapKernel) {
  const size_t x = static_cast<size_t>(d.spatialDims - 1);
  const int64_t K = d.kernel[x], outLength = d.outSize[x];
  std::vector<Run> runs;
  if (!d.transposed) {
    Run r;
    r.rows = outLength;
    r.stride = d.stride[x];
    r.pad = d.padLo[x];
    r.dilation = d.dilation[x];
    r.taps = K;
    runs.push_back(r);
    tapKernel.emplace_back();
    for (int64_t u = 0; u < K; ++u) tapKernel.back().push_back(u);
    return runs;
  }
  // out[i·s − p + k] += in[i]·w[k]: output position o = q·s + ph − p takes the taps k = ph + m·s
  // with input position q − m, i.e. tap u = M − 1 − m of M reads input position q − (M − 1) + u.
  const int64_t s = d.stride[x], p = d.padLo[x];
  for (int64_t ph = 0; ph < s; ++ph) {
    const int64_t M = ph < K ? (K - ph + s - 1) / s : 0;
    const int64_t qLow = p > ph ? (p - ph + s - 1) / s : 0;
    const int64_t top = outLength - 1 - ph + p;  // q·s <= top
    const int64_t qHigh = top >= 0 ? top / s : -1;
    Run r;
    r.rows = std::max<int64_t>(0, qHigh - qLow + 1);
    r.first = qLow * s + ph - p;
    r.step = s;
    r.pad = M - 1 - qLow;
    r.taps = M;
    runs.push_back(r);
    tapKernel.emplace_back();
    for (int64_t u = 0; u < M; ++u) tapKernel.back().push_back(ph + (M - 1 - u) * s);
  }
  return runs;
}

// rows[0..8) as columns: r[j][c] = r[c][j] before.
void transpose8(__m256 (&r)[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// to[i·ld + c] = w[from + c·stride + i] for 8 columns c and n channels i, in float32.
template <typename T>
void packColumnsAs(const T* w, int64_t from, int64_t stride, int64_t n, float* to, int64_t ld) {
  using L = Lanes256;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 r[8];
    unrolled<8>([&](auto c) SV_INLINE { r[c] = L::load(w + from + c * stride + i); });
    transpose8(r);
    unrolled<8>([&](auto j) SV_INLINE { _mm256_storeu_ps(to + (i + j) * ld, r[j]); });
  }
  for (; i < n; ++i)
    for (int64_t c = 0; c < 8; ++c) to[i * ld + c] = static_cast<float>(w[from + c * stride + i]);
}

// The same for `columns` of the 8 (1 to 8); the others get zeros.
void packColumns(Dtype dtype, const void* w, int64_t from, int64_t stride, int64_t columns, int64_t n, float* to,
                 int64_t ld) {
  if (columns == 8) {
    if (dtype == Dtype::BFloat16)
      packColumnsAs(static_cast<const bfloat16_t*>(w), from, stride, n, to, ld);
    else
      packColumnsAs(static_cast<const float*>(w), from, stride, n, to, ld);
    return;
  }
  for (int64_t i = 0; i < n; ++i)
    for (int64_t c = 0; c < 8; ++c) to[i * ld + c] = c < columns ? toFloat(dtype, w, from + c * stride + i) : 0.0f;
}

// Depthwise: out[n][t][c] = Σ over taps u of in[n][t·stride + u·dilation − pad][c] · w[c][u], the
// taps in order, 8 channels to a lane set.
template <typename T>
void depthwiseAs(const ConvDesc& d, const T* in, const T* w, T* out) {
  using L = Lanes256;
  const int64_t C = d.Cin, K = d.kernel[0], inLength = d.inSize[0], outLength = d.outSize[0];
  const int64_t stride = d.stride[0], dilation = d.dilation[0], pad = d.padLo[0];
  const int64_t width = (C + 7) / 8 * 8;
  thread_local std::vector<float> tapStore;
  float* const taps = alignedRoom(tapStore, static_cast<size_t>(K * width));  // [tap][channel]
  for (int64_t u = 0; u < K; ++u)
    for (int64_t c = 0; c < width; ++c) taps[u * width + c] = c < C ? static_cast<float>(w[c * K + u]) : 0.0f;
  parallelFor(d.N * outLength, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, C * K)), [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      const int64_t n = p / outLength, t = p % outLength;
      const T* rows = in + n * inLength * C;
      T* to = out + p * C;
      for (int64_t c = 0; c < C; c += 8) {
        const int64_t lanes = std::min<int64_t>(8, C - c);
        L::F acc = L::zero();
        for (int64_t u = 0; u < K; ++u) {
          const int64_t at = t * stride + u * dilation - pad;
          if (at < 0 || at >= inLength) continue;
          const T* from = rows + at * C + c;
          acc = L::fma(lanes == 8 ? L::load(from) : L::load(from, lanes), L::load(taps + u * width + c), acc);
        }
        if (lanes == 8)
          L::store(to + c, acc);
        else
          L::store(to + c, acc, lanes);
      }
    }
  });
  if (tapStore.size() > kKeptFloats + 16) std::vector<float>().swap(tapStore);
}

bool depthwise(const ConvDesc& d, const void* input, const void* weight, void* output) {
  if (d.dtype == Dtype::BFloat16)
    depthwiseAs(d, static_cast<const bfloat16_t*>(input), static_cast<const bfloat16_t*>(weight),
                static_cast<bfloat16_t*>(output));
  else
    depthwiseAs(d, static_cast<const float*>(input), static_cast<const float*>(weight), static_cast<float*>(output));
  return true;
}

}  // namespace

bool convRows(const ConvDesc& d, const void* input, const void* weight, void* output) {
  if (d.spatialDims < 1 || d.spatialDims > 2 || d.flip || (d.dtype != Dtype::Float32 && d.dtype != Dtype::BFloat16))
    return false;
  for (int a = 0; a < d.spatialDims; ++a)
    if (d.inputDilation[static_cast<size_t>(a)] != 1 || (d.transposed && d.dilation[static_cast<size_t>(a)] != 1))
      return false;
  if (d.groups != 1) {
    if (d.groups == d.Cin && d.Cout == d.Cin && d.spatialDims == 1 && !d.transposed)
      return depthwise(d, input, weight, output);
    return false;
  }
  if (d.transposed && d.spatialDims != 1) return false;
  const bool plane = d.spatialDims == 2;
  const size_t x = plane ? 1 : 0;
  const int64_t Cin = d.Cin, Cout = d.Cout, inLength = d.inSize[x], outLength = d.outSize[x];
  // Output channels as the tiles compute them, whole lanes of 8.
  const int64_t width = (Cout + 7) / 8 * 8;
  // The lines of a 2-d map (its first axis) and the kernel's lines over them; one of each in 1-d.
  const int64_t inLines = plane ? d.inSize[0] : 1, outLines = plane ? d.outSize[0] : 1;
  const int64_t kernelLines = plane ? d.kernel[0] : 1, lineDilation = plane ? d.dilation[0] : 1,
                linePad = plane ? d.padLo[0] : 0, lineStride = plane ? d.stride[0] : 1;
  const int64_t blocks = (width + kBlock - 1) / kBlock;
  std::vector<std::vector<int64_t>> tapKernel;
  std::vector<Run> runs = runsOf(d, tapKernel);

  // Kept by the calling thread for its next convolution (a thread_local is not captured by the
  // tasks, which reach it through a pointer). Weights of more than kKeptFloats in all are packed
  // and used a run at a time, and a run's that are larger still are let go of after the call.
  thread_local std::vector<float> packedStore;
  // Runs the given runs (all of them, or one at a time) with the kernel indices of their taps.
  auto convolve = [&](std::vector<Run> runs, const std::vector<std::vector<int64_t>>& tapKernel) {
    // Packed weights of every run, each block's [kernel line][tap][channel][width] after the blocks before it.
    size_t total = 0;
    for (Run& r : runs) {
      r.weights = total;
      total += static_cast<size_t>(kernelLines * r.taps * Cin * width);
    }
    float* const packed = alignedRoom(packedStore, total);
    const int64_t K = d.kernel[x];
    parallelFor(static_cast<int64_t>(runs.size()) * blocks, 1, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        const size_t run = static_cast<size_t>(t / blocks);
        const Run& r = runs[run];
        const int64_t block = t % blocks, c0 = block * kBlock, bw = std::min(kBlock, width - c0);
        float* to = packed + r.weights + static_cast<size_t>(kernelLines * r.taps * Cin * c0);
        for (int64_t ky = 0; ky < kernelLines; ++ky)
          for (int64_t u = 0; u < r.taps; ++u)
            for (int64_t half = 0; half < bw; half += 8)
              packColumns(d.dtype, weight,
                          ((c0 + half) * kernelLines * K + ky * K + tapKernel[run][static_cast<size_t>(u)]) * Cin,
                          kernelLines * K * Cin, std::min<int64_t>(8, Cout - c0 - half), Cin,
                          to + (ky * r.taps + u) * Cin * bw + half, bw);
      }
    });

    // Tasks: (batch entry, output line, run, tile of positions, group of blocks), enough for every
    // thread; a tile's input (the kernel's lines × its positions' span) stays within about 256 KiB.
    const int64_t threads = threadCount();
    int64_t rowsTotal = 0;
    for (const Run& r : runs) rowsTotal += r.rows;
    rowsTotal *= d.N * outLines;
    const Run& front = runs.front();
    const int64_t reach = std::max<int64_t>(0, front.taps - 1) * front.dilation;
    const int64_t fits =
        std::max<int64_t>(kRows, (int64_t{65536} / std::max<int64_t>(1, kernelLines * Cin) - reach) / front.stride);
    const int64_t perTile =
        std::clamp<int64_t>((rowsTotal + 4 * threads - 1) / (4 * threads), kRows, std::min(kMaxTile, fits));
    const int64_t rowTile = (perTile + kRows - 1) / kRows * kRows;
    std::vector<int64_t> firstTile{0};  // of each run
    for (const Run& r : runs) firstTile.push_back(firstTile.back() + (r.rows + rowTile - 1) / rowTile);
    const int64_t tiles = firstTile.back(), lineTiles = d.N * outLines * tiles;
    const int64_t groups = std::clamp<int64_t>((4 * threads + lineTiles - 1) / std::max<int64_t>(1, lineTiles), 1, blocks);
    const int64_t blocksPerGroup = (blocks + groups - 1) / groups;
    const size_t es = elementSize(d.dtype);

    parallelFor(lineTiles * groups, 1, [&](int64_t t0, int64_t t1) {
      thread_local std::vector<float> rows, sums;
      thread_local std::vector<int64_t> offsets;
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t line = t / (tiles * groups), tileIndex = t / groups % tiles, group = t % groups;
        const int64_t n = line / outLines, y = line % outLines;
        size_t run = 0;
        while (firstTile[run + 1] <= tileIndex) ++run;
        const Run& r = runs[run];
        const int64_t q0 = (tileIndex - firstTile[run]) * rowTile, m = std::min(rowTile, r.rows - q0);
        const int64_t b0 = group * blocksPerGroup, b1 = std::min(blocks, b0 + blocksPerGroup);
        if (b0 >= b1 || m <= 0) continue;
        const int64_t c0 = b0 * kBlock, c1 = std::min(width, b1 * kBlock), tileWidth = c1 - c0;
        // The input positions the tile's taps read on each kernel line, zeros outside the input.
        const int64_t span = (m - 1) * r.stride + 1 + std::max<int64_t>(0, r.taps - 1) * r.dilation;
        const int64_t start = q0 * r.stride - r.pad;
        float* const a0 = alignedRoom(rows, static_cast<size_t>(kernelLines * span * Cin));
        for (int64_t ky = 0; ky < kernelLines; ++ky) {
          const int64_t inLine = y * lineStride + ky * lineDilation - linePad;
          float* to = a0 + ky * span * Cin;
          for (int64_t j = 0; j < span; ++j) {
            const int64_t at = start + j;
            if (inLine < 0 || inLine >= inLines || at < 0 || at >= inLength)
              std::fill_n(to + j * Cin, Cin, 0.0f);
            else
              toFloats(d.dtype,
                       static_cast<const char*>(input) +
                           static_cast<size_t>(((n * inLines + inLine) * inLength + at) * Cin) * es,
                       Cin, to + j * Cin);
          }
        }
        offsets.resize(static_cast<size_t>(kernelLines * r.taps));
        for (int64_t ky = 0; ky < kernelLines; ++ky)
          for (int64_t u = 0; u < r.taps; ++u)
            offsets[static_cast<size_t>(ky * r.taps + u)] = (ky * span + u * r.dilation) * Cin;
        float* const c0s = alignedRoom(sums, static_cast<size_t>(m * tileWidth));
        const int64_t taps = kernelLines * r.taps, lda = r.stride * Cin;
        for (int64_t i0 = 0; i0 < Cin; i0 += kChunk) {
          const int64_t chunk = std::min(kChunk, Cin - i0);
          for (int64_t block = b0; block < b1; ++block) {
            const int64_t col = block * kBlock, bw = std::min(kBlock, width - col);
            const float* b = packed + r.weights + static_cast<size_t>(taps * Cin * col + i0 * bw);
            for (int64_t q = 0; q < m; q += kRows) {
              const int tr = static_cast<int>(std::min<int64_t>(kRows, m - q));
              const float* a = a0 + q * lda + i0;
              float* c = c0s + q * tileWidth + (col - c0);
              if (bw == kBlock)
                tileRows<2>(tr, a, lda, offsets.data(), b, Cin * bw, taps, chunk, c, tileWidth, i0 > 0);
              else
                tileRows<1>(tr, a, lda, offsets.data(), b, Cin * bw, taps, chunk, c, tileWidth, i0 > 0);
            }
          }
        }
        const int64_t stored = std::min(Cout, c1) - c0;
        for (int64_t q = 0; q < m; ++q) {
          const int64_t o = r.first + (q0 + q) * r.step;
          fromFloats(d.dtype, c0s + q * tileWidth, stored,
                     static_cast<char*>(output) + static_cast<size_t>(((n * outLines + y) * outLength + o) * Cout + c0) * es);
        }
      }
    });
  };
  size_t weights = 0;
  for (const Run& r : runs) weights += static_cast<size_t>(kernelLines * r.taps * Cin * width);
  if (weights <= kKeptFloats)
    convolve(runs, tapKernel);
  else
    for (size_t i = 0; i < runs.size(); ++i) convolve({runs[i]}, {tapKernel[i]});
  if (packedStore.size() > kKeptFloats + 16) std::vector<float>().swap(packedStore);
  return true;
}

}  // namespace tensor::backend::SV_LEVEL::detail
