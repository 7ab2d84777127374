// Value and gradient over a module's trainable parameters, and parameter-tree maps.
#include "Tensor/NN/Gradients.h"

#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace tensor::nn {

ModuleValueAndGradFunction valueAndGrad(ModuleFunction fn) {
  return [fn = std::move(fn)](Module& model, const std::vector<Array>& arrays) {
    // Keeps the original arrays for the restore below; its iteration order also fixes which index
    // belongs to which key.
    const Parameters own = model.trainableParameters();
    std::vector<std::string> keys;
    std::vector<Array> inputs;
    for (const auto& [key, value] : own) {
      keys.push_back(key);
      inputs.push_back(value);
    }
    const size_t n = keys.size();
    if (n == 0) return std::make_pair(fn(model, arrays), Parameters{});
    inputs.insert(inputs.end(), arrays.begin(), arrays.end());
    // Parameters come first in the inputs, so two parameters and three arrays give five inputs
    // with argnums {0, 1}, and the caller's arrays get no gradient.
    std::vector<int> argnums;
    for (size_t i = 0; i < n; ++i) argnums.push_back(int(i));
    auto inner = [&](const std::vector<Array>& in) {
      Parameters traced;
      for (size_t i = 0; i < n; ++i) traced[keys[i]] = in[i];
      // fn reads its parameters from the model, so the traced arrays must be in place there for
      // gradients to reach them.
      model.update(traced);
      return fn(model, std::vector<Array>(in.begin() + n, in.end()));
    };
    std::pair<std::vector<Array>, std::vector<Array>> result;
    try {
      result = tensor::valueAndGrad(inner, argnums)(inputs);
    } catch (...) {
      // Without this a throwing fn would leave traced arrays in the model.
      model.update(own);
      throw;
    }
    // This also undoes any assignment fn itself made to a trainable parameter.
    model.update(own);
    Parameters grads;
    for (size_t i = 0; i < n; ++i) grads[keys[i]] = result.second[i];
    return std::make_pair(std::move(result.first), std::move(grads));
  };
}

Parameters treeMap(const Parameters& tree, const std::function<Array(const Array&)>& fn) {
  Parameters out;
  for (const auto& [key, value] : tree) out[key] = fn(value);
  return out;
}

Parameters treeMap(const Parameters& a, const Parameters& b,
                   const std::function<Array(const Array&, const Array&)>& fn) {
  // Equal sizes plus every key of a found in b prove the key sets equal, so b needs no scan of its
  // own.
  if (a.size() != b.size()) throw TensorError("treeMap: the trees hold different keys");
  Parameters out;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end()) throw TensorError("treeMap: \"" + key + "\" is missing from the second tree");
    out[key] = fn(value, it->second);
  }
  return out;
}

std::vector<Array> treeArrays(const Parameters& tree) {
  std::vector<Array> arrays;
  arrays.reserve(tree.size());
  for (const auto& [key, array] : tree) arrays.push_back(array);
  return arrays;
}

void evalTree(const Parameters& tree, const std::vector<Array>& extra) {
  std::vector<Array> arrays = extra;
  for (const auto& [key, array] : tree) arrays.push_back(array);
  eval(arrays);
}

Array globalNorm(const Parameters& tree) {
  Array total = Array::scalar(0.0, float32);
  // Casting before squaring avoids overflow: 300 squared is 90000, beyond float16's largest value
  // of 65504.
  for (const auto& [key, g] : tree) total = add(total, sum(square(astype(g, float32))));
  return sqrt(total);
}

std::pair<Parameters, Array> clipGradNorm(const Parameters& tree, float maxNorm) {
  Array norm = globalNorm(tree);
  if (tree.empty()) return {tree, norm};
  // With maxNorm 1, a norm of 4 gives a factor near 0.25, while a norm of 0.5 gives about 2,
  // capped to 1. The small addend keeps the division finite at norm 0.
  Array factor = minimum(divide(Array::scalar(maxNorm, float32), add(norm, Array::scalar(1e-6, float32))),
                         Array::scalar(1.0, float32));
  // The factor takes each gradient's dtype, so a float16 gradient isn't widened to float32.
  return {treeMap(tree, [&](const Array& g) { return multiply(g, astype(factor, g.dtype())); }), norm};
}

}  // namespace tensor::nn
