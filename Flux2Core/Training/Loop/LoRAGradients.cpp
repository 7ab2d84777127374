/*
 * Filters, merges, measures and clips gradient trees. Both clipping variants share one path: the
 * squares of all leaves are summed, turned into a single factor, and that factor is applied to
 * each leaf. They differ only in whether the factor is evaluated before the scaling.
 */
#include "Flux2Core/Training/Loop/LoRAGradients.h"

#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

namespace {

tensor::Array squaredTotal(const tensor::nn::Parameters& tree) {
  tensor::Array total = tensor::Array::scalar(0.0, tensor::float32);
  for (const auto& [key, g] : tree) {
    // Squaring in half precision overflows early: 300 squared is already beyond the float16
    // maximum of 65504. The sum is therefore kept in float32.
    const tensor::Array g32 = tensor::astype(g, tensor::float32);
    total = total + tensor::sum(g32 * g32);
  }
  return total;
}

tensor::Array clipFactor(const tensor::nn::Parameters& tree, float maxNorm) {
  const tensor::Array norm = tensor::sqrt(squaredTotal(tree));
  // With maxNorm 1, a norm of 4 gives about 0.25, while a norm of 0.5 gives about 2 and is capped
  // at 1, so small gradients are never enlarged. The added 1e-6 avoids division by zero when all
  // gradients are zero.
  return tensor::minimum(
      tensor::Array::scalar(maxNorm, tensor::float32) / (norm + tensor::Array::scalar(1e-6, tensor::float32)),
      tensor::Array::scalar(1.0, tensor::float32));
}

tensor::nn::Parameters scaled(const tensor::nn::Parameters& tree, const tensor::Array& factor) {
  tensor::nn::Parameters out;
  // The cast back keeps each leaf in its own dtype despite the float32 factor.
  for (const auto& [key, g] : tree) out[key] = tensor::astype(g * factor, g.dtype());
  return out;
}

}  // namespace

tensor::nn::Parameters LoRAGradients::filterLoRAGradients(const tensor::nn::Parameters& tree) {
  tensor::nn::Parameters out;
  for (const auto& [key, g] : tree)
    if (key.find("lora") != std::string::npos) out[key] = g;
  return out;
}

tensor::nn::Parameters LoRAGradients::combineGradients(const tensor::nn::Parameters& task,
                                                       const tensor::nn::Parameters& dop, float multiplier) {
  tensor::nn::Parameters out = task;
  for (const auto& [key, b] : dop) {
    auto a = task.find(key);
    // A key found only in dop still gets the multiplier; one found only in task stays as copied.
    // With multiplier 0.5, leaves 2 and 4 combine to 4.
    out[key] = a == task.end() ? b * multiplier : a->second + b * multiplier;
  }
  return out;
}

tensor::nn::Parameters LoRAGradients::addGradients(const tensor::nn::Parameters& a, const tensor::nn::Parameters& b) {
  tensor::nn::Parameters out = a;
  for (const auto& [key, g] : b) {
    auto first = a.find(key);
    out[key] = first == a.end() ? g : first->second + g;
  }
  return out;
}

tensor::nn::Parameters LoRAGradients::scaleGradients(const tensor::nn::Parameters& tree, float scale) {
  return scaled(tree, tensor::Array::scalar(scale, tensor::float32));
}

float LoRAGradients::computeGradNorm(const tensor::nn::Parameters& tree) {
  if (tree.empty()) return 0.0f;
  // Reading the item forces the pending computation to run, so this does not belong inside a
  // compiled step.
  return tensor::sqrt(squaredTotal(tree)).item<float>();
}

tensor::nn::Parameters LoRAGradients::clipGradNorm(const tensor::nn::Parameters& tree, float maxNorm) {
  if (tree.empty()) return tree;
  tensor::Array factor = clipFactor(tree, maxNorm);
  // Only the factor is evaluated here; the scaled leaves are still built afterwards.
  tensor::eval(factor);
  return scaled(tree, factor);
}

tensor::nn::Parameters LoRAGradients::clipGradNormLazy(const tensor::nn::Parameters& tree, float maxNorm) {
  if (tree.empty()) return tree;
  return scaled(tree, clipFactor(tree, maxNorm));
}

}  // namespace flux2
