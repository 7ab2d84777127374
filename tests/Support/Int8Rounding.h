#pragma once
// The error bound the array library states for a quantized product whose rows of x are rounded to
// int8 per group (Tensor/Backend/Kernels.h, QuantizedInput::Int8), for tests whose results go
// through such products.
#include "Tensor/Ops.h"

namespace testsupport {

// For x [..., K] and a dequantized weight w [N, K]: each result's Σ over the groups of `group`
// elements of max|x|/254 · Σ|w| (max|x| · Σ|w| for a group below 2^-100 throughout, which counts
// as zeros), as float32 [..., N].
inline tensor::Array int8RoundingBound(const tensor::Array& x, const tensor::Array& w, int group) {
  using namespace tensor;
  const int64_t K = x.shape(-1), groups = K / group;
  Shape grouped = x.shape();
  grouped.back() = groups;
  grouped.push_back(group);
  const Array top = max(reshape(abs(astype(x, float32)), grouped), -1);
  const Array factor = where(less(top, 0x1p-100), top, divide(top, 254.0));
  const Array weights = sum(reshape(abs(astype(w, float32)), {w.shape(0), groups, group}), -1);
  return matmul(factor, transpose(weights));
}

}  // namespace testsupport
