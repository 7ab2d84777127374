#pragma once
// The error bound the array library states for a quantized product whose rows of x are rounded to
// int8 per group (Tensor/Backend/Kernels.h, QuantizedInput::Int8), for tests whose results go
// through such products.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Tensor/NN/Layers.h"
#include "Tensor/Ops.h"

namespace testsupport {

// x rounded per group of `group` along its last axis as the backend rounds it: s = max|x|/127,
// q = round(x·127/max|x|) (ties to even), a group below 2^-100 throughout as zeros; s·q in float32.
inline tensor::Array roundedToInt8(const tensor::Array& x, int group) {
  using namespace tensor;
  Shape grouped = x.shape();
  grouped.back() = x.shape(-1) / group;
  grouped.push_back(group);
  const Array v = reshape(astype(x, float32), grouped);
  const Array top = max(abs(v), -1, true);
  const Array live = greaterEqual(top, Array(0x1p-100f));
  const Array q = round(multiply(v, where(live, divide(Array(127.0f), top), Array(0.0f))));
  return reshape(multiply(q, where(live, divide(top, Array(127.0f)), Array(0.0f))), x.shape());
}

// Replaces every packed linear layer of a model by a float32 layer over its dequantized weight:
// the same matrices multiplied with x as it is, the reference for what rounding x changes.
inline void dequantizeLayers(tensor::nn::Module& model) {
  std::vector<std::pair<std::string, std::shared_ptr<tensor::nn::QuantizedLinear>>> packed;
  for (auto& [path, m] : model.namedModules())
    if (auto q = std::dynamic_pointer_cast<tensor::nn::QuantizedLinear>(m)) packed.emplace_back(path, q);
  for (auto& [path, q] : packed) {
    const tensor::Array w =
        tensor::dequantize(q->weight, q->scales, q->biases, q->groupSize, q->bits, q->mode, tensor::float32);
    model.setChild(path, tensor::nn::Linear::fromWeights(w, q->bias));
  }
}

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
