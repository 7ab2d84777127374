#pragma once
// Internal to the backend: expanding a column tile of a quantized weight straight into the layout a
// packed product reads (PackedGemm.h), through a small block that stays in the first-level cache.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cstdint>

#include "Tensor/Backend/Kernels.h"
#include "Tensor/Backend/PackedGemm.h"

namespace tensor::backend::SV_LEVEL::detail {

// The weight's codes, scales and biases as quantizedMatmul receives them. transpose: W is [N, K]
// (row n holds the K codes of output column n); otherwise W is [K, N] with codes along N.
struct QuantizedOperand {
  QuantSpec q;
  Dtype scaleDtype = Dtype::Float32;  // affine scales and biases; fp modes keep uint8 scale codes
  bool transpose = true;
  int64_t N = 0, K = 0;
  const uint32_t* packed = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
};

// Writes columns [n0, n0 + layout.N) of rows [k0, k0 + layout.K) of W (dequantized to `tileType`,
// float32 or bfloat16) into `tile` at layout.offset(k - k0, n - n0). Padding positions are left
// untouched: the caller zeroes them once for a buffer it reuses with the same layout. A blocked
// layout covers the whole of K (k0 = 0); a plain one may start at any multiple of 128 (a multiple
// of every group size).
void packTile(const QuantizedOperand& w, Dtype tileType, int64_t n0, int64_t k0, const PackedLayout& layout,
              void* tile);

// dst[c][r] = src[r][c] for a 16×16 block of 32-bit elements (strides in elements).
void transpose16x16(const uint32_t* src, int64_t srcStride, uint32_t* dst, int64_t dstStride);

}  // namespace tensor::backend::SV_LEVEL::detail
