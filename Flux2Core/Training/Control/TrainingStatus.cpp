/*
 * Converts a training status to its text name and back through one table, whose order must match
 * the enumerators since both directions index it.
 */
#include "Flux2Core/Training/Control/TrainingStatus.h"

namespace flux2 {
namespace {
const char* const names[] = {"idle", "running", "paused", "checkpointing", "completed", "failed", "cancelled"};
}

std::string rawValue(TrainingStatus status) { return names[int(status)]; }

std::optional<TrainingStatus> trainingStatusFromRawValue(const std::string& raw) {
  for (int i = 0; i < 7; ++i)
    if (raw == names[i]) return TrainingStatus(i);
  return std::nullopt;
}

}  // namespace flux2
