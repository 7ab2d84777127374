#pragma once
// The operator's override of the compute units, read from SPEECH_COREML_COMPUTE_UNITS at every call.
#include <optional>
#include <string>

#include "AudioCommon/CoreML/MLComputeUnits.h"

namespace audio {

struct CoreMLComputeUnitsResolver {
  static constexpr const char* envKey = "SPEECH_COREML_COMPUTE_UNITS";
  // Trimmed, lower-cased exact names: ane / neuralengine / cpuandneuralengine, gpu / cpuandgpu,
  // cpu / cpuonly, all. Anything else is none.
  static std::optional<ml::MLComputeUnits> parse(const std::string& value);
  // "cpu", "gpu", "all", "ane", or "unknown(<raw>)".
  static std::string shortName(ml::MLComputeUnits units);
  // The override when the variable holds an accepted value, else `fallback`.
  static ml::MLComputeUnits resolved(ml::MLComputeUnits fallback);
};

}  // namespace audio
