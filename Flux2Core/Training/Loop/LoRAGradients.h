#pragma once

#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// The trainer's walks over gradient trees: flat maps from a parameter's dotted path to its
// gradient. Every operation returns a new tree; leaves are shared or newly computed, never
// changed in place.
struct LoRAGradients {
  // The leaves whose path contains "lora" (case-sensitive). Paths keep their indices, so the
  // result still names the parameters it belongs to.
  static tensor::nn::Parameters filterLoRAGradients(const tensor::nn::Parameters& tree);
  // task + multiplier × dop, leaf by leaf over the union of the keys.
  static tensor::nn::Parameters combineGradients(const tensor::nn::Parameters& task, const tensor::nn::Parameters& dop,
                                                 float multiplier);
  // a + b, leaf by leaf over the union of the keys.
  static tensor::nn::Parameters addGradients(const tensor::nn::Parameters& a, const tensor::nn::Parameters& b);
  static tensor::nn::Parameters scaleGradients(const tensor::nn::Parameters& tree, float scale);
  // The global L2 norm over every leaf, read back (0 for an empty tree).
  static float computeGradNorm(const tensor::nn::Parameters& tree);
  // Every leaf × min(maxNorm / (norm + 1e-6), 1); the factor is evaluated, not read back.
  static tensor::nn::Parameters clipGradNorm(const tensor::nn::Parameters& tree, float maxNorm);
  // The same with nothing evaluated, for a step that is compiled and evaluated as a whole.
  static tensor::nn::Parameters clipGradNormLazy(const tensor::nn::Parameters& tree, float maxNorm);
};

}  // namespace flux2
