#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Flux2Core/Training/Control/TrainingStatus.h"

namespace flux2 {

// Watches a training run; every notice has an empty default. The controller holds observers
// weakly and calls them on the notifying thread, outside its lock.
class TrainingObserver {
 public:
  virtual ~TrainingObserver() = default;
  virtual void trainingStatusChanged(TrainingStatus) {}
  virtual void trainingStepCompleted(int64_t /*step*/, int64_t /*totalSteps*/, float /*loss*/) {}
  virtual void trainingCheckpointSaved(int64_t /*step*/, const std::filesystem::path& /*path*/) {}
  virtual void trainingValidationCompleted(int64_t /*step*/, const std::vector<std::filesystem::path>& /*images*/) {}
  virtual void trainingFinished(bool /*success*/, const std::string& /*message*/) {}
  virtual void trainingPaused(int64_t /*atStep*/) {}
  virtual void trainingResumed(int64_t /*atStep*/) {}
};

}  // namespace flux2
