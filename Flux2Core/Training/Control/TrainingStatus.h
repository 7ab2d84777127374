#pragma once

#include <optional>
#include <string>

namespace flux2 {

// The phase of a training run as its controller reports it.
enum class TrainingStatus { idle, running, paused, checkpointing, completed, failed, cancelled };

std::string rawValue(TrainingStatus status);
std::optional<TrainingStatus> trainingStatusFromRawValue(const std::string& raw);

}  // namespace flux2
