#pragma once
// Internal to the backend: convolutions of channels-last maps ([N, length, C] and [N, H, W, C]),
// computed by the backend itself at the AVX2 level. oneDNN has no bf16 convolutions there (the
// operands were widened to float32 in separate passes at every call), runs wide kernels, dilations
// and transposed 1-d convolutions of this layout as products over an im2col copy, and its direct
// float32 3x3 kernels reached 0.6-0.8 of its product rate on one core.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

// Computes d (normalised, its output size filled) and returns true when this level has the kernel
// and d is one it takes: one or two spatial axes, one group, no input dilation or flip, float32
// or bfloat16, Cout a multiple of 8, stride 1 (transposed: one axis, dilation 1, any stride).
// Otherwise it returns false and does nothing. Sums run in float32 in a fixed order (input
// channels in runs of 256, taps, channels), so results do not depend on the thread count.
bool convRows(const ConvDesc& d, const void* input, const void* weight, void* output);

}  // namespace tensor::backend::SV_LEVEL::detail
