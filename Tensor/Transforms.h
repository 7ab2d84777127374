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

// ---- compilation
// Runs fn and fuses chains of element-wise operations (unary, binary, casts, selects, broadcast
// operands, scalar constants) of the graph it returns into single passes with one output buffer.
// Calls are counted per input signature (shapes and dtypes; shapeless: dtypes only); fn runs on
// every call and the fusion follows the graph it builds, so new shapes simply give new passes, and
// what fn does besides building the graph (updating a cache, a model, an optimizer) happens each
// time. Fused results equal the unfused ones bit for bit: every operation rounds to its own dtype
// and takes the same numeric path as it would unfused. Values the caller or another graph still
// holds keep their own buffers. Inside a function being differentiated nothing is fused.
ArrayFunction compile(ArrayFunction fn, bool shapeless = false);
// Arrays a compiled function reads and replaces besides its inputs and outputs (a model's
// parameters, an optimizer's moments): read before each call for the signature and after it, so
// the new graphs fn left in the state are fused along with the outputs. fn updates the state
// itself (as it would uncompiled); everything stays lazy until the caller evaluates it.
using CompileState = std::function<std::vector<Array>()>;
ArrayFunction compile(ArrayFunction fn, std::vector<CompileState> state, bool shapeless = false);
void disableCompile();
void enableCompile();

// ---- automatic differentiation (reverse mode)
// Runs fn on `primals` and returns its outputs and the cotangents of the primals for the given
// output cotangents (one per output, shaped like it; a null entry counts as zero). Integer primals
// get zero cotangents. Everything returned is lazy.
std::pair<std::vector<Array>, std::vector<Array>> vjp(const ArrayFunction& fn, const std::vector<Array>& primals,
                                                      const std::vector<Array>& cotangents);
// fn's first output must hold one element: the function returns fn's outputs and the gradients of
// that first output with respect to the arguments listed in argnums (in that order).
using ValueAndGradFunction =
    std::function<std::pair<std::vector<Array>, std::vector<Array>>(const std::vector<Array>&)>;
ValueAndGradFunction valueAndGrad(ArrayFunction fn, std::vector<int> argnums = {0});
ArrayFunction grad(ArrayFunction fn, std::vector<int> argnums = {0});
// True while `a` is part of a function being differentiated (built from a traced argument): code
// with an opaque fast path (a custom kernel) takes its differentiable path for such arrays.
bool isTraced(const Array& a);
// The same values as fn; when differentiated, fn's forward pass is run again during the backward
// pass instead of keeping its intermediate arrays, so only its inputs and outputs stay alive.
ArrayFunction checkpoint(ArrayFunction fn);

}  // namespace tensor
