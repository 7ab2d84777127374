#pragma once
// Differentiation over a module's trainable parameters, and maps over parameter trees (gradients,
// optimizer moments) keyed by the modules' dotted paths.
#include <functional>
#include <utility>
#include <vector>

#include "Tensor/NN/Module.h"

namespace tensor::nn {

// A function of a module and some arrays; for valueAndGrad its first output must be a scalar.
using ModuleFunction = std::function<std::vector<Array>(Module& model, const std::vector<Array>& arrays)>;
// Returns fn's outputs and the gradients of the first output with respect to every trainable
// (unfrozen) parameter of the model, keyed by dotted path; frozen parameters get none.
using ModuleValueAndGradFunction =
    std::function<std::pair<std::vector<Array>, Parameters>(Module& model, const std::vector<Array>& arrays)>;

// The model's parameters are swapped for traced copies while fn runs and put back afterwards (also
// when fn throws), so the model holds exactly its own arrays between calls.
ModuleValueAndGradFunction valueAndGrad(ModuleFunction fn);

// fn applied to every array of the tree.
Parameters treeMap(const Parameters& tree, const std::function<Array(const Array&)>& fn);
// fn applied to the arrays of a and b under the same key; a key present in only one tree is an error.
Parameters treeMap(const Parameters& a, const Parameters& b,
                   const std::function<Array(const Array&, const Array&)>& fn);
// The tree's arrays in key order.
std::vector<Array> treeArrays(const Parameters& tree);
// Evaluates `extra` and every array of the tree in one pass.
void evalTree(const Parameters& tree, const std::vector<Array>& extra = {});
// The L2 norm over every element of every array, as a float32 scalar (lazy; 0 for an empty tree).
Array globalNorm(const Parameters& tree);
// Every array scaled by min(maxNorm / (norm + 1e-6), 1) and the norm before clipping, both lazy.
std::pair<Parameters, Array> clipGradNorm(const Parameters& tree, float maxNorm);

}  // namespace tensor::nn
