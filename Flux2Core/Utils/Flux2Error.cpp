/*
 * Builds the library's own error cases and renders them as text. Each factory here passes its
 * values to own(), which derives the description through describe() and stores both. Other parts'
 * kinds arrive with a finished description through the private constructors, which their friend
 * structs can reach. caseText() is a second rendering, the case name with its values, and falls
 * back on the description for kinds that caseName() does not know.
 */
#include "Flux2Core/Utils/Flux2Error.h"

#include "Platform/Json/QuotedText.h"

namespace flux2 {

namespace {

// Only the cases that carry text read detail, and only insufficientMemory reads the two byte
// counts.
std::string describe(Flux2Error::Kind kind, const std::string& detail, int64_t required, int64_t available) {
  using Kind = Flux2Error::Kind;
  switch (kind) {
    case Kind::modelNotLoaded:
      return "Model component not loaded: " + detail;
    case Kind::invalidConfiguration:
      return "Invalid configuration: " + detail;
    // Truncation can make both figures look equal: 16,500,000,000 required and 16,100,000,000
    // available both show as 16GB. The exact counts stay in the error's values.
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
    // A new kind raised through own() needs its own case above, because it would otherwise land
    // here and get an empty description.
    default:
      // The other parts' cases get their text from their factories.
      return {};
  }
}

// Wraps a lone text as a Values, leaving the numbers at zero and the other fields empty.
Flux2Error::Values text(std::string detail) {
  Flux2Error::Values values;
  values.detail = std::move(detail);
  return values;
}

}  // namespace

// For kinds that carry nothing but their text: the accessors then return empty strings, empty
// lists and zeros.
Flux2Error::Flux2Error(Kind kind, std::string description) : Flux2Error(kind, std::move(description), Values{}) {}

Flux2Error::Flux2Error(Kind kind, std::string description, Values values)
    : kind_(kind), values_(std::move(values)), description_(std::move(description)) {}

Flux2Error Flux2Error::own(Kind kind, Values values) {
  // The description must be made before values is moved in the return statement, since a
  // moved-from detail may no longer hold its text.
  std::string description = describe(kind, values.detail, values.required, values.available);
  return {kind, std::move(description), std::move(values)};
}

Flux2Error Flux2Error::modelNotLoaded(std::string what) { return own(Kind::modelNotLoaded, text(std::move(what))); }
Flux2Error Flux2Error::invalidConfiguration(std::string what) {
  return own(Kind::invalidConfiguration, text(std::move(what)));
}
// Keeps the exact byte counts and leaves detail empty; rounding to gigabytes happens only in the
// description.
Flux2Error Flux2Error::insufficientMemory(int64_t required, int64_t available) {
  Values values;
  values.required = required;
  values.available = available;
  return own(Kind::insufficientMemory, std::move(values));
}
Flux2Error Flux2Error::weightLoadingFailed(std::string what) {
  return own(Kind::weightLoadingFailed, text(std::move(what)));
}
Flux2Error Flux2Error::imageProcessingFailed(std::string what) {
  return own(Kind::imageProcessingFailed, text(std::move(what)));
}
Flux2Error Flux2Error::generationFailed(std::string what) { return own(Kind::generationFailed, text(std::move(what))); }
// Cases without a payload pass an empty Values, and their description is a fixed sentence.
Flux2Error Flux2Error::generationCancelled() { return own(Kind::generationCancelled, Values{}); }
Flux2Error Flux2Error::trainingFileFailed(std::string what) {
  return own(Kind::trainingFileFailed, text(std::move(what)));
}
Flux2Error Flux2Error::incompatibleCheckpoint(std::string what) {
  return own(Kind::incompatibleCheckpoint, text(std::move(what)));
}
Flux2Error Flux2Error::invalidTrainingState(std::string what) {
  return own(Kind::invalidTrainingState, text(std::move(what)));
}
Flux2Error Flux2Error::sessionAlreadyRunning() { return own(Kind::sessionAlreadyRunning, Values{}); }
Flux2Error Flux2Error::sessionNotRunning() { return own(Kind::sessionNotRunning, Values{}); }
Flux2Error Flux2Error::noCheckpointFound() { return own(Kind::noCheckpointFound, Values{}); }
Flux2Error Flux2Error::missingOptimizerState() { return own(Kind::missingOptimizerState, Values{}); }

// Covers the kinds that describe() covers. The empty string for the rest is a signal to
// caseText(), so a new kind of the library's own must be added in both switches.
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
    default:
      return "";
  }
}

std::string Flux2Error::caseText() const {
  std::string name = caseName(kind_);
  // A kind of another part has no name here, so its description stands in for the name and values.
  if (name.empty()) return description_;
  switch (kind_) {
    // These cases carry no value and print the bare name; in the default branch they would gain an
    // empty quoted text in parentheses.
    case Kind::generationCancelled:
    case Kind::sessionAlreadyRunning:
    case Kind::sessionNotRunning:
    case Kind::noCheckpointFound:
    case Kind::missingOptimizerState:
      return name;
    // Shows raw bytes, unlike the description: 16,500,000,000 appears here as 16500000000, not as
    // 16GB.
    case Kind::insufficientMemory:
      return name + "(required: " + std::to_string(values_.required) +
             ", available: " + std::to_string(values_.available) + ")";
    default:
      // Quoting keeps the end of the detail recognisable even when it contains parentheses, quotes
      // or line breaks.
      return name + "(" + quotedErrorValue(values_.detail) + ")";
  }
}

// Shared with caseText(), so a text quoted by another caller is escaped in the same way as an
// error's detail.
std::string quotedErrorValue(const std::string& text) {
  return platform::quoted(text, platform::Escapes::errorValue);
}

}  // namespace flux2
