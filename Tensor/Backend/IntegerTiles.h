#pragma once
// Internal to the backend: many rows of x against affine 8- and 4-bit weights (x.Wᵀ) in integer
// lanes, x quantized to int8 per group first (the few-row form is in IntegerRows.cpp, the float
// tiles in QuantizedMatmul.cpp).
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cstdint>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

// Whether this level multiplies many rows of this weight format and orientation in integer lanes.
bool integerTilesFit(const QuantSpec& q, bool transpose);
// Same contract as quantizedMatmul (transpose = true), with x rounded to int8 per group as
// Kernels.h states. Returns false, having written nothing, when x holds a value that is not
// finite: the float tiles keep infinities and NaNs where the product has them.
bool integerTileProduct(const QuantSpec& q, Dtype dtype, int64_t M, int64_t N, int64_t K, const void* x,
                        const uint32_t* packed, const void* scales, const void* biases, void* out);

}  // namespace tensor::backend::SV_LEVEL::detail
