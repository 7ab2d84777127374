#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace flux2 {

// The one error type of the FLUX.2 library: loading, generation, training files and training
// sessions all throw it.
class Flux2Error : public std::exception {
 public:
  enum class Kind {
    modelNotLoaded,
    invalidConfiguration,
    insufficientMemory,
    weightLoadingFailed,
    imageProcessingFailed,
    generationFailed,
    generationCancelled,
    // A training settings or state file could not be written or read (the detail is the whole text).
    trainingFileFailed,
    // Training session control.
    incompatibleCheckpoint,
    invalidTrainingState,
    sessionAlreadyRunning,
    sessionNotRunning,
    noCheckpointFound,
    missingOptimizerState,
  };

  static Flux2Error modelNotLoaded(std::string what);
  static Flux2Error invalidConfiguration(std::string what);
  // Byte counts; the description shows them in decimal gigabytes.
  static Flux2Error insufficientMemory(int64_t required, int64_t available);
  static Flux2Error weightLoadingFailed(std::string what);
  static Flux2Error imageProcessingFailed(std::string what);
  static Flux2Error generationFailed(std::string what);
  static Flux2Error generationCancelled();
  static Flux2Error trainingFileFailed(std::string what);
  static Flux2Error incompatibleCheckpoint(std::string what);
  static Flux2Error invalidTrainingState(std::string what);
  static Flux2Error sessionAlreadyRunning();
  static Flux2Error sessionNotRunning();
  static Flux2Error noCheckpointFound();
  static Flux2Error missingOptimizerState();

  Kind kind() const { return kind_; }
  // The text payload (empty for the cases without one).
  const std::string& detail() const { return detail_; }
  int64_t required() const { return required_; }
  int64_t available() const { return available_; }

  // The user-facing description, e.g. "Generation was cancelled".
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

  // The case name with its values, as the engine's messages show errors:
  // generationFailed("x"), insufficientMemory(required: 1, available: 2), generationCancelled.
  std::string caseText() const;
  static const char* caseName(Kind kind);

 private:
  Flux2Error(Kind kind, std::string detail, int64_t required, int64_t available);

  Kind kind_;
  std::string detail_;
  int64_t required_ = 0;
  int64_t available_ = 0;
  std::string description_;
};

// A text in double quotes with backslash escapes for quotes, backslashes, \n, \r and \t.
std::string quotedErrorValue(const std::string& text);

}  // namespace flux2
