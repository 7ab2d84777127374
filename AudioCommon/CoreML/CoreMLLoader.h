#pragma once
// Loads a compiled model with the operator's compute-unit override applied, logs how long the load
// took, and warns once per model name when a load meant for the Neural Engine finished faster than
// a Neural Engine compile takes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "AudioCommon/CoreML/MLModel.h"

namespace audio {

struct CoreMLLoader {
  static std::shared_ptr<ml::MLModel> load(const std::filesystem::path& url, ml::MLComputeUnits computeUnits,
                                           const std::optional<std::string>& name = std::nullopt);
  // `configuration.computeUnits` is replaced by the units actually used (the override, when set).
  // A load failure passes through unchanged and logs nothing.
  static std::shared_ptr<ml::MLModel> load(const std::filesystem::path& url, ml::MLModelConfiguration& configuration,
                                           const std::optional<std::string>& name = std::nullopt);
  // Every name may be warned about once more.
  static void resetWarningState();
  // The clock loads are timed with; nullptr restores the steady clock. Tests set one so that what
  // a load took does not depend on the machine's load.
  using Clock = std::chrono::steady_clock::time_point (*)();
  static void setClock(Clock clock);
  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine" or "unknown(<raw>)".
  static std::string describe(ml::MLComputeUnits units);
};

}  // namespace audio
