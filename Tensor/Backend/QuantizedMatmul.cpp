// Products with quantized weights, straight from the packed codes.
// Many rows: the weight is expanded tile by tile (never whole) into bf16 for bf16 inputs where
// oneDNN multiplies bf16 (float32 otherwise) and multiplied on oneDNN. One or a few rows
// (decoding) are bound by reading the weight and run on a decoding kernel (QuantizedRows.cpp).
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/PackedGemm.h"
#include "Tensor/Backend/QuantFormats.h"
#include "Tensor/Backend/QuantizedRows.h"
#include "Tensor/Backend/TilePacking.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend {

namespace {

// Expanded float32 bytes per column tile, columns of a bfloat16 tile, tasks wanted per product and
// fewest rows per task. bfloat16 tiles are 128 columns wide whatever K is: oneDNN's one-thread
// kernel on 64 columns ran at 0.75 of the dense product's rate for K = 4096 and 8192 and at
// 0.95-1.05 on 128 (K from 2048 to 9216); 64 float32 columns already run at the dense rate.
constexpr int64_t kTileBytes = int64_t{512} << 10;
constexpr int64_t kBf16TileColumns = 128;
constexpr int64_t kMinTasks = 16;
constexpr int64_t kMinRows = 32;

// Many rows: the weight is cut into column tiles, and each task expands its tile (a few hundred KiB,
// so it stays in the core's cache) straight into the packed layout oneDNN reads and multiplies it on
// its own thread; one thread's expansion overlaps the others' products and no whole expanded copy
// of the weight ever exists. Tasks run on single-threaded products over a partition that depends
// only on the shape, so results do not depend on the thread count.
void tiledProduct(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                  const uint32_t* packed, const void* scales, const void* biases, void* out) {
  // bf16 inputs multiply in bf16 (float32 accumulation) where oneDNN has bf16 kernels; otherwise,
  // and for float16, the rows are widened to float32 and the tiles expanded in float32.
  const Dtype tileType =
      dtype == Dtype::BFloat16 && detail::bf16Products() ? Dtype::BFloat16 : Dtype::Float32;
  const size_t tes = detail::elementSize(tileType);
  // Narrower x is widened once, on every thread, into a buffer the calling thread keeps for its next
  // product: a fresh one costs a page fault per 4 KiB, which took as long as the product itself.
  const void* xin = x;
  if (dtype != tileType) {
    thread_local std::unique_ptr<float[]> wide;
    thread_local size_t wideSize = 0;
    if (wideSize < static_cast<size_t>(M * K)) {
      wide.reset();
      wide.reset(new float[static_cast<size_t>(M * K)]);
      wideSize = static_cast<size_t>(M * K);
    }
    float* to = wide.get();
    const size_t xes = detail::elementSize(dtype);
    parallelFor(M, std::max<int64_t>(1, 16384 / K), [&](int64_t r0, int64_t r1) {
      detail::toFloats(dtype, static_cast<const char*>(x) + static_cast<size_t>(r0 * K) * xes, (r1 - r0) * K,
                       to + r0 * K);
    });
    xin = to;
  }
  const size_t oes = detail::elementSize(dtype);
  detail::QuantizedOperand w;
  w.q = q;
  w.scaleDtype = dtype;
  w.transpose = transpose;
  w.N = N;
  w.K = K;
  w.packed = packed;
  w.scales = scales;
  w.biases = biases;

  // Column tiles of kBf16TileColumns (bfloat16) or about kTileBytes (float32), in multiples of 64 columns (the usual
  // block of the packed layouts, and a multiple of every group size but 128, which codes along N also need).
  const int64_t unit = !transpose && q.groupSize > 64 ? 128 : 64;
  const int64_t wanted = tileType == Dtype::BFloat16 ? kBf16TileColumns : kTileBytes / std::max<int64_t>(1, K * 4);
  const int64_t tile =
      std::clamp<int64_t>(wanted / unit * unit, unit, std::max<int64_t>(unit, (N + unit - 1) / unit * unit));
  const int64_t tiles = (N + tile - 1) / tile;
  // Few tiles: rows are split too (each task expands its tile again), for enough tasks to share.
  const int64_t rowBlocks = std::clamp<int64_t>(kMinTasks / tiles, 1, std::max<int64_t>(1, M / kMinRows));
  const int64_t rowStep = (M + rowBlocks - 1) / rowBlocks;

  parallelFor(tiles * rowBlocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<char> buffer, result;
    thread_local detail::PackedLayout zeroedFor;
    int64_t filled = -1;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t ti = t / rowBlocks, m0 = (t % rowBlocks) * rowStep;
      const int64_t n0 = ti * tile, nt = std::min(tile, N - n0), mt = std::min(rowStep, M - m0);
      if (mt <= 0) continue;
      const auto product = detail::PackedProduct::get(tileType, tileType, mt, nt, K);
      if (!product) throw std::runtime_error("quantizedMatmul: oneDNN has no product for this shape");
      const detail::PackedLayout& layout = product->layout();
      const size_t bytes = static_cast<size_t>(layout.elements()) * tes;
      if (!(zeroedFor == layout) || buffer.size() < bytes) {
        if (buffer.size() < bytes) buffer.resize(bytes);
        std::memset(buffer.data(), 0, bytes);  // padding stays zero for every tile of this layout
        zeroedFor = layout;
        filled = -1;
      }
      if (filled != ti) {
        detail::packTile(w, tileType, n0, layout, buffer.data());
        filled = ti;
      }
      const size_t rowBytes = static_cast<size_t>(nt) * tes;
      if (result.size() < static_cast<size_t>(mt) * rowBytes) result.resize(static_cast<size_t>(mt) * rowBytes);
      product->run(static_cast<const char*>(xin) + static_cast<size_t>(m0 * K) * tes, buffer.data(), result.data());
      for (int64_t m = 0; m < mt; ++m) {
        char* to = static_cast<char*>(out) + static_cast<size_t>((m0 + m) * N + n0) * oes;
        const char* from = result.data() + static_cast<size_t>(m) * rowBytes;
        if (dtype != tileType)
          detail::fromFloats(dtype, reinterpret_cast<const float*>(from), nt, to);
        else
          std::memcpy(to, from, rowBytes);
      }
    }
  });
}

}  // namespace

void quantizedMatmul(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                     const uint32_t* packed, const void* scales, const void* biases, void* out) {
  detail::checkSpec(q, transpose ? K : N);
  if (M <= 0 || N <= 0) return;
  if (M <= detail::kFewRows && detail::haveFewRowProduct()) {
    detail::fewRowProduct(q, dtype, transpose, M, N, K, x, packed, scales, biases, out);
    return;
  }
  tiledProduct(q, dtype, transpose, M, N, K, x, packed, scales, biases, out);
}

}  // namespace tensor::backend
