#pragma once
// The networks a compiled model folder names by kind, run natively on the array library. Each
// recogniser registers the kinds it brings before it loads its models.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AudioCommon/CoreML/MLComputeUnits.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Module.h"

namespace audio::ml {

// How a network computes. bfloat16: matrix products and convolutions take bf16 operands and
// accumulate in f32, while norms, softmax and recurrent cells stay f32. float32: everything f32
// (the reference the mixed form is checked against).
enum class MLComputePrecision { bfloat16, float32 };

class CompiledNetwork {
 public:
  virtual ~CompiledNetwork() = default;
  // Inputs by feature name, each of its declared element type and an accepted shape. Returns every
  // declared output by name; the runtime converts each to its declared element type.
  virtual std::map<std::string, tensor::Array> predict(const std::map<std::string, tensor::Array>& inputs) const = 0;
};

struct NetworkContext {
  const nlohmann::json& network;   // the description's "network" object (its kind and sizes)
  tensor::nn::Parameters weights;  // the folder's tensors by name, memory-mapped
  MLComputePrecision precision = MLComputePrecision::bfloat16;
  MLComputeUnits computeUnits = MLComputeUnits::all;  // the placement asked for (every unit is the CPU here)
  std::filesystem::path folder;
};

// Builds a network from its context; throws MLModelError::invalidWeights (or invalid_argument for
// bad sizes) when the folder does not fit it.
using NetworkFactory = std::function<std::unique_ptr<CompiledNetwork>(const NetworkContext&)>;

struct NetworkRegistry {
  // Later registrations of a kind replace earlier ones.
  static void add(const std::string& kind, NetworkFactory factory);
  static NetworkFactory find(const std::string& kind);  // empty when unknown
  static std::vector<std::string> kinds();
};

}  // namespace audio::ml
