#pragma once
// Internal to the backend: one-dimensional convolutions of channels-last rows ([N, length, C]),
// forward and transposed, computed by the backend itself at the AVX2 level. oneDNN has no bf16
// convolutions there and runs wide kernels, dilations and transposed convolutions of this layout
// as products over an im2col copy, with the weight reordered and the operands widened to float32
// in separate passes at every call.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

// Computes d (normalised, its output size filled) and returns true when this level has the kernel
// and d is one it takes: one spatial axis, one group, no input dilation or flip, float32 or
// bfloat16, Cout a multiple of 8, stride 1 (transposed: dilation 1, any stride). Otherwise it
// returns false and does nothing. Sums run in float32 in a fixed order (input channels in runs of
// 256, taps, channels), so results do not depend on the thread count.
bool convRows(const ConvDesc& d, const void* input, const void* weight, void* output);

}  // namespace tensor::backend::SV_LEVEL::detail
