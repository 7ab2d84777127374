/*
 * Passes steering requests to a training loop and events back to observers. A request arrives as a
 * flag set by a call or as a marker file in the output folder, and the pause and stop tests accept
 * either. The loop polls them, parks in waitWhilePaused while a pause is pending, and reports
 * through updateState and the notify methods. Status and flags change under the lock, but
 * observers are called after it is released, from a copied list, so a callback may call the
 * controller again. The static functions work on a folder's marker files alone.
 */
#include "Flux2Core/Training/Control/TrainingController.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

namespace flux2 {

namespace fs = std::filesystem;

namespace {

// With the error_code overload a file system error does not throw but yields false, so a folder
// that cannot be examined counts as having no marker.
bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// An empty file, replacing one that is there; a failure is not reported.
void createMarker(const fs::path& path) { std::ofstream(path, std::ios::trunc); }

// fs::remove does not treat a missing file as an error, so callers can clear a marker without
// testing for it first.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

TrainingController::TrainingController(fs::path outputDirectory) : outputDirectory_(std::move(outputDirectory)) {}

TrainingStatus TrainingController::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

// Hands out a copy made under the lock, so a later updateState does not change what the caller
// holds. It is empty until the first updateState.
std::optional<TrainingState> TrainingController::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

// The three Locked helpers expect the caller to hold lock_ already; the mutex is not recursive, so
// taking it here again would deadlock. The flag is tested first, and the disk is touched only when
// it is false.
bool TrainingController::pausePendingLocked() const { return pauseRequested_ || present(marker(".pause")); }
bool TrainingController::stopPendingLocked() const { return stopRequested_ || present(marker(".stop")); }
int64_t TrainingController::currentStepLocked() const { return state_ ? state_->currentStep : 0; }

// Turns the weak entries into shared pointers, which keep each observer alive through its callback
// even if its owner lets go meanwhile. An observer removed after this copy was made can still
// receive the notice under way.
std::vector<std::shared_ptr<TrainingObserver>> TrainingController::liveObservers() const {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<TrainingObserver>> live;
  for (const auto& entry : observers_)
    if (auto observer = entry.lock()) live.push_back(std::move(observer));
  return live;
}

// Sets the flag for this process and leaves the marker for others, which see it through isPaused.
// status_ is not touched here; waitWhilePaused sets it when the loop gets there.
void TrainingController::requestPause() {
  {
    std::lock_guard guard(lock_);
    pauseRequested_ = true;
    createMarker(marker(".pause"));
  }
  notify([](TrainingObserver& o) { o.trainingStatusChanged(TrainingStatus::paused); });
}

void TrainingController::resume() {
  int64_t step = 0;
  {
    std::lock_guard guard(lock_);
    // Flag and marker both have to go, since either one alone keeps the pause pending.
    pauseRequested_ = false;
    removeQuietly(marker(".pause"));
    // A pause withdrawn before the loop reached waitWhilePaused never changed the status, so there
    // is no resumption to announce.
    if (status_ != TrainingStatus::paused) return;
    status_ = TrainingStatus::running;
    step = currentStepLocked();
  }
  notify([step](TrainingObserver& o) { o.trainingResumed(step); });
}

void TrainingController::requestStop() {
  std::lock_guard guard(lock_);
  stopRequested_ = true;
  createMarker(marker(".stop"));
}

void TrainingController::requestStopWithoutMarker() {
  std::lock_guard guard(lock_);
  stopRequested_ = true;
}

// Sets the ordinary stop flag as well, so that a loop waiting in waitWhilePaused wakes up and a
// poll of shouldStop also answers true. No marker is written.
void TrainingController::forceStop() {
  std::lock_guard guard(lock_);
  forceStopRequested_ = true;
  stopRequested_ = true;
}

void TrainingController::requestCheckpoint() {
  std::lock_guard guard(lock_);
  checkpointRequested_ = true;
}

bool TrainingController::shouldPause() const {
  std::lock_guard guard(lock_);
  return pausePendingLocked();
}

bool TrainingController::shouldStop() const {
  std::lock_guard guard(lock_);
  return stopPendingLocked();
}

bool TrainingController::shouldForceStop() const {
  std::lock_guard guard(lock_);
  return forceStopRequested_;
}

// Uses up one request per call. The flag is served before the file: with both pending, this call
// answers for the flag and the next one for the file.
bool TrainingController::shouldCheckpoint() {
  std::lock_guard guard(lock_);
  if (checkpointRequested_) {
    checkpointRequested_ = false;
    return true;
  }
  if (!present(marker(".checkpoint"))) return false;
  removeQuietly(marker(".checkpoint"));
  say("📸 Checkpoint requested via .checkpoint file");
  return true;
}

bool TrainingController::waitWhilePaused() {
  int64_t step = 0;
  {
    std::lock_guard guard(lock_);
    if (!pausePendingLocked()) return true;
    status_ = TrainingStatus::paused;
    step = currentStepLocked();
  }
  notify([step](TrainingObserver& o) { o.trainingPaused(step); });
  say("⏸️  Training paused at step " + std::to_string(step));
  say("   To resume: delete '" + marker(".pause").string() + "' or call resume()");
  // The lock is taken anew for each test and released during the sleep, so that resume,
  // requestStop and the other callers can get in. A stop also ends the wait, as a paused run could
  // not be stopped otherwise.
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (!pausePendingLocked() || stopPendingLocked()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  {
    std::lock_guard guard(lock_);
    // Asked again because the wait ends for either reason. A stop wins even if the pause has gone
    // too, and on that path no resumption is announced.
    if (stopPendingLocked()) return false;
    status_ = TrainingStatus::running;
  }
  notify([step](TrainingObserver& o) { o.trainingResumed(step); });
  say("▶️  Training resumed");
  return true;
}

void TrainingController::updateState(const TrainingState& state) {
  std::lock_guard guard(lock_);
  state_ = state;
}

// The status is stored before the notice goes out, so an observer that calls status() does not
// find the old value.
void TrainingController::setStatus(TrainingStatus status) {
  {
    std::lock_guard guard(lock_);
    status_ = status;
  }
  notify([status](TrainingObserver& o) { o.trainingStatusChanged(status); });
}

// Capturing by reference works here and in the notices below because notify makes its calls before
// it returns.
void TrainingController::notifyStepCompleted(int64_t step, int64_t totalSteps, float loss) {
  notify([&](TrainingObserver& o) { o.trainingStepCompleted(step, totalSteps, loss); });
}

void TrainingController::notifyCheckpointSaved(int64_t step, const fs::path& path) {
  notify([&](TrainingObserver& o) { o.trainingCheckpointSaved(step, path); });
}

void TrainingController::notifyValidationCompleted(int64_t step, const std::vector<fs::path>& images) {
  notify([&](TrainingObserver& o) { o.trainingValidationCompleted(step, images); });
}

void TrainingController::notifyFinished(bool success, const std::string& message) {
  const TrainingStatus status = success ? TrainingStatus::completed : TrainingStatus::failed;
  {
    std::lock_guard guard(lock_);
    status_ = status;
  }
  notify([status](TrainingObserver& o) { o.trainingStatusChanged(status); });
  notify([&](TrainingObserver& o) { o.trainingFinished(success, message); });
  // The markers outlive the process, so they are cleared at the end; a leftover one would pause or
  // stop the next run in this folder.
  removeQuietly(marker(".pause"));
  removeQuietly(marker(".stop"));
}

// Drops expired entries on the way so the list does not fill with dead ones. Duplicates are not
// filtered: an observer added twice is called twice, and one removeObserver call takes out both
// entries.
void TrainingController::addObserver(const std::shared_ptr<TrainingObserver>& observer) {
  std::lock_guard guard(lock_);
  std::erase_if(observers_, [](const auto& entry) { return entry.expired(); });
  observers_.push_back(observer);
}

void TrainingController::removeObserver(const std::shared_ptr<TrainingObserver>& observer) {
  std::lock_guard guard(lock_);
  std::erase_if(observers_, [&](const auto& entry) {
    const auto held = entry.lock();
    return !held || held == observer;
  });
}

void TrainingController::pauseTraining(const fs::path& outputDir) {
  const auto file = outputDir / ".pause";
  createMarker(file);
  say("Created pause signal: " + file.string());
  say("Training will pause after the current step completes.");
}

void TrainingController::resumeTraining(const fs::path& outputDir) {
  const auto file = outputDir / ".pause";
  if (!present(file)) {
    say("Training is not paused (no .pause file found).");
    return;
  }
  // When this throws, the line reporting success is not printed.
  fs::remove(file);
  say("Removed pause signal. Training will resume.");
}

bool TrainingController::isPaused(const fs::path& outputDir) { return present(outputDir / ".pause"); }

void TrainingController::stopTraining(const fs::path& outputDir) {
  const auto file = outputDir / ".stop";
  createMarker(file);
  say("Created stop signal: " + file.string());
  say("Training will stop after the current step and save a checkpoint.");
}

// Gathers the names for a single line: with both files present it ends in ".pause, .stop", with
// neither nothing is printed.
void TrainingController::cleanupControlFiles(const fs::path& outputDir) {
  std::string removed;
  for (const char* name : {".pause", ".stop"}) {
    const auto file = outputDir / name;
    if (!present(file)) continue;
    removeQuietly(file);
    removed += (removed.empty() ? "" : ", ") + std::string(name);
  }
  if (!removed.empty()) say("🧹 Cleaned up control files from previous run: " + removed);
}

}  // namespace flux2
