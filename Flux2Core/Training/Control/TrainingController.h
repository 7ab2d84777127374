#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/Training/Control/TrainingObserver.h"
#include "Flux2Core/Training/Control/TrainingState.h"
#include "Flux2Core/Training/Control/TrainingStatus.h"

namespace flux2 {

// The steering interface of a training run.
class TrainingControllerProtocol {
 public:
  virtual ~TrainingControllerProtocol() = default;
  virtual void requestPause() = 0;
  virtual void resume() = 0;
  virtual void requestStop() = 0;
  virtual void addObserver(const std::shared_ptr<TrainingObserver>& observer) = 0;
  virtual void removeObserver(const std::shared_ptr<TrainingObserver>& observer) = 0;
};

// Where a running training loop and whoever steers or watches it meet. In-process callers set
// request flags; another process creates the empty marker files ".pause", ".stop" and
// ".checkpoint" in the output folder. The loop polls once per step, blocks in waitWhilePaused
// while paused and hands over a copy of its state after each step. One lock guards the status,
// the state, the flags and the observers, and is held across the marker-file tests.
class TrainingController : public TrainingControllerProtocol {
 public:
  explicit TrainingController(std::filesystem::path outputDirectory);

  TrainingStatus status() const;
  std::optional<TrainingState> state() const;
  const std::filesystem::path& outputDirectory() const { return outputDirectory_; }

  // Steering, from any thread.
  void requestPause() override;
  void resume() override;
  void requestStop() override;
  // A stop asked for in this process only (a signal): no ".stop" marker is left, so that a run
  // killed before it ends does not stop the next one in the folder.
  void requestStopWithoutMarker();
  void forceStop();
  void requestCheckpoint();

  // Polling by the training loop.
  bool shouldPause() const;
  bool shouldStop() const;
  bool shouldForceStop() const;
  // True once per request, by flag or by ".checkpoint" file (which it removes).
  bool shouldCheckpoint();
  // Blocks while a pause is pending, testing every 0.5 s; false when a stop ended the wait.
  bool waitWhilePaused();

  // Reporting by the loop or the session.
  void updateState(const TrainingState& state);
  void setStatus(TrainingStatus status);
  void notifyStepCompleted(int64_t step, int64_t totalSteps, float loss);
  void notifyCheckpointSaved(int64_t step, const std::filesystem::path& path);
  void notifyValidationCompleted(int64_t step, const std::vector<std::filesystem::path>& images);
  void notifyFinished(bool success, const std::string& message);

  void addObserver(const std::shared_ptr<TrainingObserver>& observer) override;
  void removeObserver(const std::shared_ptr<TrainingObserver>& observer) override;

  // Marker files of a folder, for a process that does not hold the run. Lines go to standard
  // output; resumeTraining throws the file system's error when the removal fails.
  static void pauseTraining(const std::filesystem::path& outputDir);
  static void resumeTraining(const std::filesystem::path& outputDir);
  static bool isPaused(const std::filesystem::path& outputDir);
  static void stopTraining(const std::filesystem::path& outputDir);
  static void cleanupControlFiles(const std::filesystem::path& outputDir);

 private:
  std::filesystem::path marker(const char* name) const { return outputDirectory_ / name; }
  bool pausePendingLocked() const;
  bool stopPendingLocked() const;
  int64_t currentStepLocked() const;
  std::vector<std::shared_ptr<TrainingObserver>> liveObservers() const;
  template <class F>
  void notify(F&& call) const {
    for (const auto& observer : liveObservers()) call(*observer);
  }

  const std::filesystem::path outputDirectory_;
  mutable std::mutex lock_;
  TrainingStatus status_ = TrainingStatus::idle;
  std::optional<TrainingState> state_;
  std::vector<std::weak_ptr<TrainingObserver>> observers_;
  bool pauseRequested_ = false;
  bool stopRequested_ = false;
  bool forceStopRequested_ = false;
  bool checkpointRequested_ = false;
};

}  // namespace flux2
