#pragma once

#include <stdexcept>
#include <string>

#include "Platform/Serving/CancellationToken.h"

namespace svaudio {

// The engine's own failures, its media functions' among them (MediaError); each maps to one event
// code.
class EngineError : public std::runtime_error {
 public:
  enum class Case {
    missingModels,
    unsupportedLanguage,
    noAudio,
    familyUnavailable,
    notConverted,
    wrongFamily,
    // MediaError: an input that cannot be read, an output that cannot be written, a media file
    // without an audio track.
    unreadable,
    encode,
    noAudioTrack,
  };

  // `detail`, when given, is what the log line of the failed request says.
  static EngineError missingModels(const std::string& what, const std::string& detail = {}) {
    return {Case::missingModels, "missing_models: " + what, detail};
  }
  static EngineError unsupportedLanguage(const std::string& lang, const std::string& detail = {}) {
    return {Case::unsupportedLanguage, "unsupported_language: " + lang, detail};
  }
  static EngineError noAudio(const std::string& detail = {}) { return {Case::noAudio, "no_audio", detail}; }
  // A configured family whose models are not part of this build.
  static EngineError familyUnavailable(const std::string& family) {
    return {Case::familyUnavailable, "the " + family + " models are not part of this build"};
  }
  // A configured folder that is a download for a converter (`advice` says which) and failed to load.
  static EngineError notConverted(const std::string& advice) { return {Case::notConverted, advice}; }
  // A configured folder that holds another family's converted model (`advice` names the family).
  static EngineError wrongFamily(const std::string& advice) { return {Case::wrongFamily, advice}; }

  Case kind() const { return kind_; }
  // What the log line of a failed request says when the code alone does not.
  const std::string& detail() const { return detail_; }
  // One of the media functions' cases.
  bool isMediaFailure() const { return kind_ >= Case::unreadable; }
  const char* code() const {
    switch (kind_) {
      case Case::missingModels:
        return "missing_models";
      case Case::unsupportedLanguage:
        return "unsupported_language";
      case Case::noAudio:
      case Case::noAudioTrack:
        return "no_audio";
      case Case::familyUnavailable:
      case Case::notConverted:
      case Case::wrongFamily:
      case Case::unreadable:
      case Case::encode:
        return "failed";
    }
    return "failed";
  }

 private:
  friend struct MediaError;

  EngineError(Case kind, const std::string& text, std::string detail = {})
      : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}
  Case kind_;
  std::string detail_;
};

// A request stopped at the cancel flag.
using Cancelled = platform::serving::Cancelled;

}  // namespace svaudio
