#pragma once
// Internal to the backend: products of one or a few rows with a bfloat16 or float16 right operand,
// which are bound by reading that operand (a weight, when decoding token by token).
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cstdint>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

// Whether this build has the kernel (vector lanes of 8 or 16 floats).
bool haveDenseRowProduct();
// gemm's contract for d.M <= kFewRows and d.inDtype bfloat16 or float16: every row of A meets
// each element of B once, widened in registers; sums in float32 in an order that depends only on
// the shape.
void denseRowProduct(const GemmDesc& d, const void* A, const void* B, void* C, const void* bias);

}  // namespace tensor::backend::SV_LEVEL::detail
