#pragma once
// Internal to the backend: convolutions of channels-last maps ([N, length, C] and [N, H, W, C]),
// computed by the backend itself on every level (in 256-bit lanes). oneDNN has no bf16
// convolutions at the AVX2 level (the operands were widened to float32 in separate passes at every
// call), runs wide kernels, dilations and transposed 1-d convolutions of this layout as products
// over an im2col copy there, and its direct float32 3x3 kernels reached 0.6-0.8 of its product rate
// on one core; on every level a primitive costs a build per shape, which lengths that vary from
// request to request pay again.
#include "Tensor/Backend/Level.h"  // compiled once per level
#include "Tensor/Backend/Kernels.h"

namespace tensor::backend::SV_LEVEL::detail {

// Computes d (normalised, its output size filled) and returns true when d is one it takes: one or
// two spatial axes, no input dilation or flip, float32 or bfloat16, and either one group (forward:
// any stride and dilation; transposed: one axis, dilation 1, any stride) or a depthwise 1-d forward
// convolution (as many groups as input and output channels). Otherwise it returns false and does
// nothing. Sums run in float32 in a fixed order (input channels in runs of 256, taps, channels;
// depthwise: taps), so results do not depend on the thread count or on the input's length.
bool convRows(const ConvDesc& d, const void* input, const void* weight, void* output);

}  // namespace tensor::backend::SV_LEVEL::detail
