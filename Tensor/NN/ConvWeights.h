#pragma once
// Convolution kernels as checkpoints store them and as this library's convolutions take them.
// PyTorch keeps a 2-D kernel as [out, in, kh, kw]; conv2d here takes it channels-last,
// [out, kh, kw, in]. Loaders that read both kinds of file reorder through these, so the two orders
// are told apart and converted in one place.
#include <cstdint>
#include <vector>

#include "Tensor/Array.h"

namespace tensor::nn {

enum class ConvOrder { pytorch, channelsLast };

// A PyTorch-order kernel reordered to channels-last (lazy): of a 2-D convolution as above, and
// likewise of a 1-D one ([out, in, k] → [out, k, in]) or a 3-D one ([out, in, t, h, w] →
// [out, t, h, w, in]); transposed by channelsLastAxes of its number of axes.
Array channelsLastFromPyTorch(const Array& weight);
std::vector<int> channelsLastAxes(int axes);

// The shape of a kernel of `out` outputs, `in` inputs and kh × kw taps in `order`.
Shape convWeightShape(ConvOrder order, int64_t out, int64_t in, int64_t kh, int64_t kw);

// The orders in which `stored` is such a kernel (out < 0: any number of outputs): none when it fits
// neither, both when the two orders give the same shape (in equal to the kernel's size, say).
std::vector<ConvOrder> convOrdersOf(const Shape& stored, int64_t out, int64_t in, int64_t kh, int64_t kw);
// Likewise for the kernel of a 1-D, 2-D or 3-D convolution whose channels-last shape is
// `channelsLast` ([out, taps…, in], the shape its layer holds).
std::vector<ConvOrder> convOrdersOf(const Shape& stored, const Shape& channelsLast);

}  // namespace tensor::nn
