#pragma once
// A compiled model: a "<name>.mlmodelc" folder of this runtime's own format, loaded and run.
//
// Folder layout:
//   model.json          {"format": "sv-mlmodelc", "format_version": 1,
//                        "network": {"kind": "<registered kind>", ...sizes},
//                        "inputs": [feature...], "outputs": [feature...], "metadata": {...}}
//                       (features as MLModelDescription.h describes them)
//   weights.safetensors the network's tensors by name (optional for networks without weights)
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "AudioCommon/CoreML/CompiledNetwork.h"
#include "AudioCommon/CoreML/MLComputeUnits.h"
#include "AudioCommon/CoreML/MLFeatureProvider.h"
#include "AudioCommon/CoreML/MLModelDescription.h"
#include "Tensor/IO.h"

namespace audio::ml {

inline constexpr const char* kModelFormat = "sv-mlmodelc";
inline constexpr int kModelFormatVersion = 1;

struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::all;
  MLComputePrecision precision = MLComputePrecision::bfloat16;
};

class MLModel {
 public:
  // Throws MLModelError: notFound, invalidFolder, unknownNetwork or invalidWeights.
  static std::shared_ptr<MLModel> load(const std::filesystem::path& folder, const MLModelConfiguration& configuration);

  const MLModelDescription& modelDescription() const { return description_; }
  const MLModelConfiguration& configuration() const { return configuration_; }
  const nlohmann::json& network() const { return network_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Checks every declared input (present, element type, accepted shape), runs the network and
  // returns every declared output. Throws MLModelError (invalidFeature, or failed with the
  // network's own failure).
  std::unique_ptr<MLFeatureProvider> prediction(const MLFeatureProvider& input) const;

 private:
  MLModel() = default;
  std::filesystem::path folder_;
  MLModelConfiguration configuration_;
  MLModelDescription description_;
  nlohmann::json network_;
  std::unique_ptr<CompiledNetwork> net_;
};

// Writes a model folder: model.json from the network object and the description, and the weights
// (none when empty). An existing folder at the path is replaced. The weights are written one at a
// time and let go of (tensor::io::streamSafetensors): handed over with std::move, no more than the
// tensor at hand is held. `progress` is told each tensor's bytes as it is written.
void writeModelFolder(const std::filesystem::path& folder, const nlohmann::json& network,
                      const MLModelDescription& description, std::map<std::string, tensor::Array> weights,
                      const tensor::io::WriteProgress& progress = {});

}  // namespace audio::ml
