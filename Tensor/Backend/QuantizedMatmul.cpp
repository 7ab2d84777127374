// Products with quantized weights, straight from the packed codes.
// Many rows: on the AVX2 level, affine 8- and 4-bit weights meet x rounded to int8 in integer lanes
// (IntegerTiles.cpp); otherwise the weight is expanded tile by tile (never whole) into bf16 for bf16
// inputs where oneDNN multiplies bf16 (float32 otherwise) and multiplied on oneDNN. One or a few rows
// (decoding) are bound by reading the weight and run on a decoding kernel: in integer lanes where
// the format fits them and x may be rounded to int8 (IntegerRows.cpp), else in floats (QuantizedRows.cpp),
// each in the form of this level or of a narrower one that the dispatch picks for the processor.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Tensor/Backend/Dispatch.h"
#include "Tensor/Backend/Dnnl.h"
#include "Tensor/Backend/IntegerRows.h"
#include "Tensor/Backend/IntegerTiles.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/PackedGemm.h"
#include "Tensor/Backend/QuantFormats.h"
#include "Tensor/Backend/QuantizedRows.h"
#include "Tensor/Backend/TilePacking.h"
#include "Tensor/Backend/Vec.h"

namespace tensor::backend::SV_LEVEL {

namespace {

// Expanded float32 bytes per column tile, columns of a bfloat16 tile, tasks wanted per product and
// fewest rows per task. bfloat16 tiles are 128 columns wide whatever K is: oneDNN's one-thread
// kernel on 64 columns ran at 0.75 of the dense product's rate for K = 4096 and 8192 and at
// 0.95-1.05 on 128 (K from 2048 to 9216); 64 float32 columns already run at the dense rate.
constexpr int64_t kTileBytes = int64_t{512} << 10;
constexpr int64_t kBf16TileColumns = 128;
constexpr int64_t kMinTasks = 16;
constexpr int64_t kMinRows = 32;

// What every task reads: x (widened to the tile's dtype), the weight and where the result goes.
struct TiledJob {
  detail::QuantizedOperand w;
  Dtype dtype = Dtype::Float32, tileType = Dtype::Float32;
  int64_t M = 0;
  const void* x = nullptr;
  void* out = nullptr;
};

// Rows [m0, m0 + mt) × columns [n0, n0 + nt) of the product from `from` (float32 or the tile's
// dtype, rows of nt) into out.
void storeRows(const TiledJob& j, Dtype fromType, int64_t m0, int64_t mt, int64_t n0, int64_t nt, const char* from) {
  const size_t oes = detail::elementSize(j.dtype), rowBytes = static_cast<size_t>(nt) * detail::elementSize(fromType);
  for (int64_t m = 0; m < mt; ++m) {
    char* to = static_cast<char*>(j.out) + static_cast<size_t>((m0 + m) * j.w.N + n0) * oes;
    const char* row = from + static_cast<size_t>(m) * rowBytes;
    if (j.dtype != fromType)
      detail::fromFloats(j.dtype, reinterpret_cast<const float*>(row), nt, to);
    else
      std::memcpy(to, row, rowBytes);
  }
}

// Blocked layouts: each task expands its column tile over the whole of K (a few hundred KiB, so it
// stays in the core's cache) straight into the layout oneDNN reads.
void blockedTiles(const TiledJob& j) {
  const QuantSpec& q = j.w.q;
  const int64_t M = j.M, N = j.w.N, K = j.w.K;
  const size_t tes = detail::elementSize(j.tileType);
  // A product in the activations' own type keeps it; one of rounded activations sums into float32.
  const Dtype resultType = j.dtype == j.tileType ? j.tileType : Dtype::Float32;
  const size_t res = detail::elementSize(resultType);
  // Column tiles of kBf16TileColumns (bfloat16) or about kTileBytes (float32), in multiples of 64 columns (the usual
  // block of the packed layouts, and a multiple of every group size but 128, which codes along N also need).
  const int64_t unit = !j.w.transpose && q.groupSize > 64 ? 128 : 64;
  const int64_t wanted =
      j.tileType == Dtype::BFloat16 ? kBf16TileColumns : kTileBytes / std::max<int64_t>(1, K * 4);
  const int64_t tile =
      std::clamp<int64_t>(wanted / unit * unit, unit, std::max<int64_t>(unit, (N + unit - 1) / unit * unit));
  const int64_t tiles = (N + tile - 1) / tile;
  // Few tiles: rows are split too (each task expands its tile again), for enough tasks to share.
  const int64_t rowBlocks = std::clamp<int64_t>(kMinTasks / tiles, 1, std::max<int64_t>(1, M / kMinRows));
  const int64_t rowStep = (M + rowBlocks - 1) / rowBlocks;

  parallelFor(tiles * rowBlocks, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<char> buffer, result, padded;
    thread_local detail::PackedLayout zeroedFor;
    int64_t filled = -1;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t ti = t / rowBlocks, m0 = (t % rowBlocks) * rowStep;
      const int64_t n0 = ti * tile, nt = std::min(tile, N - n0), mt = std::min(rowStep, M - m0);
      if (mt <= 0) continue;
      // Made for the rows rounded up (primitiveSize), so that the rows prefills bring fall on few
      // primitives: each row of a product is its own, so zero rows added give the same rows back.
      const int64_t rows = detail::primitiveSize(mt);
      const auto product = detail::PackedProduct::get(j.tileType, resultType, rows, nt, K);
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
        detail::packTile(j.w, j.tileType, n0, 0, layout, buffer.data());
        filled = ti;
      }
      const size_t rowBytes = static_cast<size_t>(nt) * res;
      if (result.size() < static_cast<size_t>(rows) * rowBytes) result.resize(static_cast<size_t>(rows) * rowBytes);
      const char* x = static_cast<const char*>(j.x) + static_cast<size_t>(m0 * K) * tes;
      if (rows > mt) {
        const size_t xBytes = static_cast<size_t>(mt * K) * tes;
        padded.assign(static_cast<size_t>(rows * K) * tes, 0);
        std::memcpy(padded.data(), x, xBytes);
        x = padded.data();
      }
      product->run(rows, x, buffer.data(), result.data());
      storeRows(j, resultType, m0, mt, n0, nt, result.data());
    }
  });
}

// Many rows: the weight is cut into column tiles, and each task expands its tile straight into the
// layout oneDNN reads and multiplies it on its own thread; one thread's expansion overlaps the
// others' products and no whole expanded copy of the weight ever exists. Tasks run on
// single-threaded products over a partition that depends only on the shape, so results do not
// depend on the thread count.
// rounded: x may be rounded within the bound Kernels.h states for int8 x, as bf16 is.
void tiledProduct(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                  const uint32_t* packed, const void* scales, const void* biases, void* out, bool rounded) {
  // bf16 inputs multiply in bf16 (float32 accumulation) where oneDNN has bf16 kernels, and so do
  // others that may be rounded where it has them on bf16 units (their results kept in float32);
  // otherwise the rows are widened to float32 and the tiles expanded in float32.
  const bool bf16 = dtype == Dtype::BFloat16 ? detail::bf16Products() : rounded && detail::bf16Units();
  const Dtype tileType = bf16 ? Dtype::BFloat16 : Dtype::Float32;
  const void* xin = dtype == tileType           ? x
                    : tileType == Dtype::Float32 ? detail::widenedRows(dtype, M, K, K, x)
                                                 : detail::narrowedRows(dtype, M, K, x);
  TiledJob j;
  j.w.q = q;
  j.w.scaleDtype = dtype;
  j.w.transpose = transpose;
  j.w.N = N;
  j.w.K = K;
  j.w.packed = packed;
  j.w.scales = scales;
  j.w.biases = biases;
  j.dtype = dtype;
  j.tileType = tileType;
  j.M = M;
  j.x = xin;
  j.out = out;
  if (detail::PackedProduct::readsPlainRows(tileType)) {
    // Plain rows (AVX2): tiles cut along K as well, expanded straight from the codes.
    detail::ExpandedOperand e;
    e.N = N;
    e.K = K;
    e.nMajor = transpose;
    e.unit = !transpose && q.groupSize > 64 ? 128 : 64;
    e.expand = [&](int64_t n0, int64_t k0, const detail::PackedLayout& layout, void* tile) {
      detail::packTile(j.w, tileType, n0, k0, layout, tile);
    };
    detail::plainTiledProduct(tileType, M, xin, e, dtype, out, N);
  } else {
    blockedTiles(j);
  }
}

}  // namespace

void quantizedMatmul(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                     const uint32_t* packed, const void* scales, const void* biases, void* out,
                     QuantizedInput input) {
  detail::checkSpec(q, transpose ? K : N);
  if (M <= 0 || N <= 0) return;
  if (M <= detail::kFewRows) {
    // In this level's lanes or a narrower level's, whichever this processor streams faster.
    if (input == QuantizedInput::Int8 && detail::integerRowsFit(q, transpose)) {
      const RowKernel kernel = q.bits == 8 ? RowKernel::Integer8 : RowKernel::Integer4;
      if (rowForm(kernel, M, kLevel).integerRows(q, dtype, M, N, K, x, packed, scales, biases, out)) return;
    }
    if (detail::haveFewRowProduct()) {
      rowForm(q.bits == 8 ? RowKernel::QuantizedFloats8 : RowKernel::QuantizedFloats4, M, kLevel)
          .quantizedRows(q, dtype, transpose, M, N, K, x, packed, scales, biases, out);
      return;
    }
  } else if (input == QuantizedInput::Int8 && detail::integerTilesFit(q, transpose) &&
             detail::integerTileProduct(q, dtype, M, N, K, x, packed, scales, biases, out)) {
    return;
  }
  // x rounded to bf16 and the weight expanded to bf16 are each within 2^-9 of their own, so that
  // their products are within max|x|·Σ|ŵ|/255.9 of a group's, inside the bound of int8 x.
  tiledProduct(q, dtype, transpose, M, N, K, x, packed, scales, biases, out,
               input == QuantizedInput::Int8 && detail::integerRowsFit(q, transpose));
}

}  // namespace tensor::backend::SV_LEVEL
