#include "Flux2Core/Utils/Flux2Error.h"

#include "Platform/Json/QuotedText.h"

namespace flux2 {

namespace {

std::string describe(Flux2Error::Kind kind, const std::string& detail, int64_t required, int64_t available) {
  using Kind = Flux2Error::Kind;
  switch (kind) {
    case Kind::modelNotLoaded:
      return "Model component not loaded: " + detail;
    case Kind::invalidConfiguration:
      return "Invalid configuration: " + detail;
    case Kind::insufficientMemory:
      // Decimal gigabytes, truncated toward zero.
      return "Insufficient memory: required " + std::to_string(required / 1000000000) + "GB, available " +
             std::to_string(available / 1000000000) + "GB";
    case Kind::weightLoadingFailed:
      return "Failed to load weights: " + detail;
    case Kind::imageProcessingFailed:
      return "Image processing failed: " + detail;
    case Kind::generationFailed:
      return "Generation failed: " + detail;
    case Kind::generationCancelled:
      return "Generation was cancelled";
    case Kind::trainingFileFailed:
      return detail;
    case Kind::incompatibleCheckpoint:
      return "Checkpoint is incompatible: " + detail;
    case Kind::invalidTrainingState:
      return "Invalid training state: " + detail;
    case Kind::sessionAlreadyRunning:
      return "Training session is already running";
    case Kind::sessionNotRunning:
      return "Training session is not running";
    case Kind::noCheckpointFound:
      return "No checkpoint found to resume from";
    case Kind::missingOptimizerState:
      return "Optimizer state not found in checkpoint";
  }
  return {};
}

}  // namespace

Flux2Error::Flux2Error(Kind kind, std::string detail, int64_t required, int64_t available)
    : kind_(kind),
      detail_(std::move(detail)),
      required_(required),
      available_(available),
      description_(describe(kind_, detail_, required_, available_)) {}

Flux2Error Flux2Error::modelNotLoaded(std::string what) {
  return Flux2Error(Kind::modelNotLoaded, std::move(what), 0, 0);
}
Flux2Error Flux2Error::invalidConfiguration(std::string what) {
  return Flux2Error(Kind::invalidConfiguration, std::move(what), 0, 0);
}
Flux2Error Flux2Error::insufficientMemory(int64_t required, int64_t available) {
  return Flux2Error(Kind::insufficientMemory, {}, required, available);
}
Flux2Error Flux2Error::weightLoadingFailed(std::string what) {
  return Flux2Error(Kind::weightLoadingFailed, std::move(what), 0, 0);
}
Flux2Error Flux2Error::imageProcessingFailed(std::string what) {
  return Flux2Error(Kind::imageProcessingFailed, std::move(what), 0, 0);
}
Flux2Error Flux2Error::generationFailed(std::string what) {
  return Flux2Error(Kind::generationFailed, std::move(what), 0, 0);
}
Flux2Error Flux2Error::generationCancelled() { return Flux2Error(Kind::generationCancelled, {}, 0, 0); }
Flux2Error Flux2Error::trainingFileFailed(std::string what) {
  return Flux2Error(Kind::trainingFileFailed, std::move(what), 0, 0);
}
Flux2Error Flux2Error::incompatibleCheckpoint(std::string what) {
  return Flux2Error(Kind::incompatibleCheckpoint, std::move(what), 0, 0);
}
Flux2Error Flux2Error::invalidTrainingState(std::string what) {
  return Flux2Error(Kind::invalidTrainingState, std::move(what), 0, 0);
}
Flux2Error Flux2Error::sessionAlreadyRunning() { return Flux2Error(Kind::sessionAlreadyRunning, {}, 0, 0); }
Flux2Error Flux2Error::sessionNotRunning() { return Flux2Error(Kind::sessionNotRunning, {}, 0, 0); }
Flux2Error Flux2Error::noCheckpointFound() { return Flux2Error(Kind::noCheckpointFound, {}, 0, 0); }
Flux2Error Flux2Error::missingOptimizerState() { return Flux2Error(Kind::missingOptimizerState, {}, 0, 0); }

const char* Flux2Error::caseName(Kind kind) {
  switch (kind) {
    case Kind::modelNotLoaded:
      return "modelNotLoaded";
    case Kind::invalidConfiguration:
      return "invalidConfiguration";
    case Kind::insufficientMemory:
      return "insufficientMemory";
    case Kind::weightLoadingFailed:
      return "weightLoadingFailed";
    case Kind::imageProcessingFailed:
      return "imageProcessingFailed";
    case Kind::generationFailed:
      return "generationFailed";
    case Kind::generationCancelled:
      return "generationCancelled";
    case Kind::trainingFileFailed:
      return "trainingFileFailed";
    case Kind::incompatibleCheckpoint:
      return "incompatibleCheckpoint";
    case Kind::invalidTrainingState:
      return "invalidTrainingState";
    case Kind::sessionAlreadyRunning:
      return "sessionAlreadyRunning";
    case Kind::sessionNotRunning:
      return "sessionNotRunning";
    case Kind::noCheckpointFound:
      return "noCheckpointFound";
    case Kind::missingOptimizerState:
      return "missingOptimizerState";
  }
  return "";
}

std::string Flux2Error::caseText() const {
  std::string name = caseName(kind_);
  switch (kind_) {
    case Kind::generationCancelled:
    case Kind::sessionAlreadyRunning:
    case Kind::sessionNotRunning:
    case Kind::noCheckpointFound:
    case Kind::missingOptimizerState:
      return name;
    case Kind::insufficientMemory:
      return name + "(required: " + std::to_string(required_) + ", available: " + std::to_string(available_) + ")";
    default:
      return name + "(" + quotedErrorValue(detail_) + ")";
  }
}

std::string quotedErrorValue(const std::string& text) {
  return platform::quoted(text, platform::Escapes::errorValue);
}

}  // namespace flux2
