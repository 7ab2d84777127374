#pragma once

#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Training/Control/TrainingController.h"
#include "Flux2Core/Training/Control/TrainingState.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Serving/StopSignals.h"

namespace flux2 {

// Where a run starts: a named checkpoint, nothing (only when no checkpoint exists), the newest
// complete checkpoint or nothing, or nothing whatever the folder holds.
struct ResumeMode {
  struct FromStep {
    int64_t step;
  };
  struct Fresh {};
  struct AutoResume {};
  struct ForceFresh {};
  std::variant<FromStep, Fresh, AutoResume, ForceFresh> value;

  static ResumeMode fromStep(int64_t step) { return {FromStep{step}}; }
  static ResumeMode fresh() { return {Fresh{}}; }
  static ResumeMode autoResume() { return {AutoResume{}}; }
  static ResumeMode forceFresh() { return {ForceFresh{}}; }
};

// The step a run starts from and the optimiser state to restore, checked against the new run.
struct ResumePoint {
  int64_t startStep = 0;
  std::optional<std::filesystem::path> optimizerState;

  // Lines go to standard output. Throws Flux2Error noCheckpointFound, invalidTrainingState,
  // incompatibleCheckpoint, or the error of a state file that cannot be read.
  static ResumePoint resolve(const ResumeMode& mode, const std::filesystem::path& outputDir,
                             const std::string& modelName, int64_t rank, float alpha);
};

// Runs one LoRA training job and steers it through its controller. The trainer type is built as
// Trainer(config, model, controller) and run with train(inputs..., startStep, optimizerState);
// of its settings the session reads rank, alpha, learningRate, maxSteps, outputDir and
// validationSeed.
template <class Trainer>
class BasicTrainingSession {
 public:
  explicit BasicTrainingSession(std::filesystem::path outputDirectory)
      : controller_(std::make_shared<TrainingController>(std::move(outputDirectory))) {}

  const std::shared_ptr<TrainingController>& controller() const { return controller_; }
  const std::shared_ptr<Trainer>& trainer() const { return trainer_; }
  std::optional<TrainingState> state() const { return controller_->state(); }
  TrainingStatus status() const { return controller_->status(); }
  const std::filesystem::path& outputDirectory() const { return controller_->outputDirectory(); }

  // Blocks until the run has ended. Nothing changes when the checks before the run fail; a
  // failure of the run is reported to the observers and then thrown. Meanwhile SIGINT and SIGTERM
  // do what a ".stop" file does (the step ends, the checkpoint and the adapter are written, the
  // run ends), and a second one ends the process at once.
  template <class Config, class... Inputs>
  void start(const Config& config, Flux2Model modelType, const ResumeMode& resumeMode, Inputs&&... inputs) {
    const TrainingStatus now = controller_->status();
    if (now != TrainingStatus::idle && now != TrainingStatus::completed && now != TrainingStatus::failed)
      throw Flux2Error::sessionAlreadyRunning();
    const ResumePoint point =
        ResumePoint::resolve(resumeMode, config.outputDir, modelType.rawValue(), config.rank, config.alpha);
    trainer_ = std::make_shared<Trainer>(config, modelType, controller_);
    controller_->updateState(
        TrainingState(point.startStep, config.maxSteps, 0, 1, config.validationSeed,
                      TrainingState::hashConfig(modelType.rawValue(), config.rank, config.alpha, config.learningRate,
                                                std::filesystem::path(config.outputDir).string()),
                      modelType.rawValue(), config.rank, config.alpha));
    controller_->setStatus(TrainingStatus::running);
    try {
      const platform::serving::StopSignals signals([this](int signal) {
        platform::logging::printDiagnostic(
            "[training] %s: stopping after this step; the checkpoint and the adapter are written (%s again ends at "
            "once, without them)\n",
            signal == SIGINT ? "Ctrl-C" : "SIGTERM", signal == SIGINT ? "Ctrl-C" : "SIGTERM");
        controller_->requestStopWithoutMarker();
      });
      trainer_->train(std::forward<Inputs>(inputs)..., point.startStep, point.optimizerState);
    } catch (const std::exception& e) {
      controller_->notifyFinished(false, e.what());
      throw;
    }
    controller_->notifyFinished(true, "Training completed successfully");
  }

  void pause() { controller_->requestPause(); }
  void resume() { controller_->resume(); }
  void stop() { controller_->requestStop(); }
  void forceStop() { controller_->forceStop(); }
  void checkpoint() { controller_->requestCheckpoint(); }
  void addObserver(const std::shared_ptr<TrainingObserver>& o) { controller_->addObserver(o); }
  void removeObserver(const std::shared_ptr<TrainingObserver>& o) { controller_->removeObserver(o); }
  // start itself lasts until the run ends, so there is nothing to wait for.
  void wait() {}

 private:
  std::shared_ptr<TrainingController> controller_;
  std::shared_ptr<Trainer> trainer_;
};

}  // namespace flux2
