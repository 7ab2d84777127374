#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace mlxprofiler {

// One optimisation step of a training run.
struct TrainingStepMetrics {
  int64_t iteration = 0;
  float loss = 0;
  double tokensPerSecond = 0;
  float learningRate = 0;
  int64_t mlxActiveBytes = 0;
  int64_t mlxPeakBytes = 0;
  int64_t gpuUtilization = 0;
  uint64_t durationUs = 0;

  nlohmann::json toJson() const;
  static std::optional<TrainingStepMetrics> fromJson(const nlohmann::json& object);  // every key required
  bool operator==(const TrainingStepMetrics&) const = default;
};

// One validation pass.
struct ValidationMetrics {
  int64_t iteration = 0;
  float loss = 0;
  double duration = 0;  // seconds

  nlohmann::json toJson() const;
  static std::optional<ValidationMetrics> fromJson(const nlohmann::json& object);
  bool operator==(const ValidationMetrics&) const = default;
};

struct TrainingSummary {
  int64_t totalIterations = 0;  // the last step's iteration + 1
  float finalLoss = 0;
  float bestLoss = 0;
  int64_t bestIteration = 0;  // the first lowest loss's iteration + 1
  double avgTokensPerSecond = 0;
  double peakMemoryMB = 0;
  double totalTrainingTime = 0;  // seconds since the run started
};

}  // namespace mlxprofiler
