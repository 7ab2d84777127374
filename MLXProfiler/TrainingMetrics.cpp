/*
 * Converts training-step and validation records to JSON objects and back. The reading side is
 * strict: a value that is not an object, or one field that cannot be read, gives nullopt rather
 * than a partly filled record. Key names are spelled out separately in toJson and fromJson, so a
 * renamed key must change in both.
 */
#include "MLXProfiler/TrainingMetrics.h"

#include "MLXProfiler/RecordJson.h"

namespace mlxprofiler {

nlohmann::json TrainingStepMetrics::toJson() const {
  return {{"iteration", iteration},
          {"loss", loss},
          {"tokensPerSecond", tokensPerSecond},
          {"learningRate", learningRate},
          {"mlxActiveBytes", mlxActiveBytes},
          {"mlxPeakBytes", mlxPeakBytes},
          {"gpuUtilization", gpuUtilization},
          {"durationUs", durationUs}};
}

std::optional<TrainingStepMetrics> TrainingStepMetrics::fromJson(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  const auto iteration = json::required<int64_t>(o, "iteration");
  const auto loss = json::required<float>(o, "loss");
  const auto rate = json::required<double>(o, "tokensPerSecond");
  const auto learningRate = json::required<float>(o, "learningRate");
  const auto active = json::required<int64_t>(o, "mlxActiveBytes");
  const auto peak = json::required<int64_t>(o, "mlxPeakBytes");
  const auto gpu = json::required<int64_t>(o, "gpuUtilization");
  const auto duration = json::required<uint64_t>(o, "durationUs");
  if (!iteration || !loss || !rate || !learningRate || !active || !peak || !gpu || !duration) return std::nullopt;
  // The values are matched to the struct's fields by position, so this order must follow the
  // declaration. Swapping neighbours of one type, such as the active and peak byte counts, would
  // still compile.
  return TrainingStepMetrics{*iteration, *loss, *rate, *learningRate, *active, *peak, *gpu, *duration};
}

nlohmann::json ValidationMetrics::toJson() const {
  return {{"iteration", iteration}, {"loss", loss}, {"duration", duration}};
}

std::optional<ValidationMetrics> ValidationMetrics::fromJson(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  const auto iteration = json::required<int64_t>(o, "iteration");
  const auto loss = json::required<float>(o, "loss");
  const auto duration = json::required<double>(o, "duration");
  if (!iteration || !loss || !duration) return std::nullopt;
  // Positional here too: iteration, loss, duration, as declared.
  return ValidationMetrics{*iteration, *loss, *duration};
}

}  // namespace mlxprofiler
