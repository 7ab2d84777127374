/*
 * Casts a network's weights to the precision it computes in, installs them in its module tree and
 * evaluates them, turning a mismatch of names or shapes into one readable error.
 */
#include "AudioCommon/CoreML/NetworkWeights.h"

#include "AudioCommon/CoreML/MLModelError.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace audio::ml {

tensor::Dtype computeDtype(MLComputePrecision precision) {
  // Every precision other than float32 computes in bfloat16.
  return precision == MLComputePrecision::float32 ? tensor::float32 : tensor::bfloat16;
}

void loadWeights(tensor::nn::Module& module, const tensor::nn::Parameters& weights, tensor::Dtype dtype,
                 const std::function<bool(const std::string&)>& keepF32) {
  tensor::nn::Parameters cast;
  for (const auto& [name, array] : weights) cast[name] = tensor::astype(array, keepF32(name) ? tensor::float32 : dtype);
  try {
    module.update(cast, tensor::nn::Verify::All);
  } catch (const tensor::TensorError& e) {
    // Only a mismatch between weights and module is translated; other tensor errors pass on
    // unchanged.
    if (e.kind() != tensor::TensorError::Kind::update) throw;
    std::string detail;
    const auto list = [&](const char* what, const std::vector<std::string>& keys) {
      if (keys.empty()) return;
      detail += std::string(detail.empty() ? "" : "; ") + what + ":";
      // At most eight names per category are spelled out: 11 missing keys give eight names and
      // "(+3 more)".
      for (size_t i = 0; i < keys.size() && i < 8; ++i) detail += " " + keys[i];
      if (keys.size() > 8) detail += " (+" + std::to_string(keys.size() - 8) + " more)";
    };
    list("missing", e.missingKeys());
    list("unexpected", e.unknownKeys());
    list("wrong shape", e.shapeMismatches());
    throw MLModelError::invalidWeights(detail);
  }
  tensor::nn::evalTree(module.parameters());
}

}  // namespace audio::ml
