#pragma once
// Internal to the backend: the quantized product for one or a few rows of x, which is bound by
// reading the weight (the many-row product is in QuantizedMatmul.cpp).
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cstdint>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

// Rows of x up to which the weight is decoded once and used for every row, instead of tiled.
inline constexpr int64_t kFewRows = 8;

// True when this build has the vector decoder the few-row product needs.
bool haveFewRowProduct();
// Same contract as quantizedMatmul, for M <= kFewRows.
void fewRowProduct(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                   const uint32_t* packed, const void* scales, const void* biases, void* out);

}  // namespace tensor::backend::SV_LEVEL::detail
