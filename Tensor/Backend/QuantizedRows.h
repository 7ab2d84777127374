#pragma once
// Internal to the backend: the quantized product for one or a few rows of x, which is bound by
// reading the weight (the many-row product is in QuantizedMatmul.cpp).
#include "Tensor/Backend/Level.h"  // compiled once per level
#include <cstdint>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

// Rows of x up to which the weight is decoded once and used for every row, instead of tiled.
inline constexpr int64_t kFewRows = 8;

// Calls f.template operator()<MR>() with MR = M, for 1 <= M <= kFewRows: kernels that keep every
// row's sums in registers are compiled per row count.
template <typename F>
void withRowCount(int64_t M, F&& f) {
  switch (M) {
    case 1:
      return f.template operator()<1>();
    case 2:
      return f.template operator()<2>();
    case 3:
      return f.template operator()<3>();
    case 4:
      return f.template operator()<4>();
    case 5:
      return f.template operator()<5>();
    case 6:
      return f.template operator()<6>();
    case 7:
      return f.template operator()<7>();
    default:
      return f.template operator()<8>();
  }
}

// True when this build has the vector decoder the few-row product needs.
bool haveFewRowProduct();
// Same contract as quantizedMatmul, for M <= kFewRows.
void fewRowProduct(const QuantSpec& q, Dtype dtype, bool transpose, int64_t M, int64_t N, int64_t K, const void* x,
                   const uint32_t* packed, const void* scales, const void* biases, void* out);

}  // namespace tensor::backend::SV_LEVEL::detail
