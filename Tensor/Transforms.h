#pragma once
// Evaluation and function transforms over the lazy graph.
#include <functional>
#include <vector>

#include "Tensor/Array.h"

namespace tensor {

// Evaluates the arrays and everything they depend on, iteratively (no recursion), releasing each
// intermediate buffer as soon as its last consumer has run.
void eval(const std::vector<Array>& arrays);
template <typename... A>
void eval(const A&... arrays) {
  eval(std::vector<Array>{arrays...});
}
// May evaluate synchronously on the CPU.
void asyncEval(const std::vector<Array>& arrays);

using ArrayFunction = std::function<std::vector<Array>(const std::vector<Array>&)>;
// A function whose traced graph is cached per input shapes and dtypes (shapeless: per dtypes only).
ArrayFunction compile(ArrayFunction fn, bool shapeless = false);
void disableCompile();
void enableCompile();

// Automatic differentiation (vector-Jacobian products) is added with the training stack.

}  // namespace tensor
