#pragma once
// Internal to the backend: one or a few rows of x against affine 8- and 4-bit weights (x.Wᵀ) in
// integer lanes, x quantized to int8 per group first (the float form is in QuantizedRows.cpp).
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cstdint>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

// Rounds each row of x [M, K] (float32, bfloat16 or float16) to int8 per group of gs (32, 64 or
// 128) as Kernels.h states: q (rows of `stride` bytes, zeros past K), each group's scale s (rows
// of `scaleStride` floats), s·Σq (rows of K/gs) and, where `counts` is not null, Σq itself (rows
// of K/gs). The same on every level. False when x holds a value that is not finite.
bool roundToInt8(Dtype dtype, const void* x, int64_t M, int64_t K, int64_t gs, int64_t stride, int8_t* q, float* s,
                 int64_t scaleStride, float* sums, int32_t* counts = nullptr);
// Whether the integer form serves a product of this weight format and orientation.
bool integerRowsFit(const QuantSpec& q, bool transpose);
// Same contract as quantizedMatmul (transpose = true, M <= kFewRows), with x rounded to int8 per
// group as Kernels.h states. Returns false, having written nothing, when x holds a value that is
// not finite: the float form keeps infinities and NaNs where the product has them.
bool integerRowProduct(const QuantSpec& q, Dtype dtype, int64_t M, int64_t N, int64_t K, const void* x,
                       const uint32_t* packed, const void* scales, const void* biases, void* out);

}  // namespace tensor::backend::SV_LEVEL::detail
