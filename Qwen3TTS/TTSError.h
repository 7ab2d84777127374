#pragma once

#include <stdexcept>
#include <string>

namespace qwen3tts {

// The one error type of the speech synthesiser: its streaming and batch synthesis paths, and
// loading a local model bundle, whose cases Qwen3TTSLoadingError's factories make.
class TTSError : public std::runtime_error {
 public:
  enum class Kind {
    unknownLanguage,
    tokenizerNotLoaded,
    // Qwen3TTSLoadingError: loading a local model bundle.
    nonFileURL,
    directoryNotFound,
    pathIsNotDirectory,
    requiredFileUnavailable,
    weightsUnavailable,
    invalidConfiguration,
    invalidWiredMemoryFraction,
  };
  static TTSError unknownLanguage(const std::string& name) {
    return {Kind::unknownLanguage, "Unknown language '" + name + "'"};
  }
  static TTSError tokenizerNotLoaded() {
    return {Kind::tokenizerNotLoaded, "Tokenizer not loaded. Call setTokenizer() first."};
  }
  Kind kind() const { return kind_; }
  // One of the loading cases.
  bool isLoadingFailure() const { return kind_ >= Kind::nonFileURL; }
  // What a loading case names: the location or path, the reason of invalidConfiguration, the
  // fraction of invalidWiredMemoryFraction.
  const std::string& location() const { return location_; }
  const std::string& reason() const { return reason_; }
  double fraction() const { return fraction_; }
  bool operator==(const TTSError& o) const {
    return kind_ == o.kind_ && std::string(what()) == o.what() && location_ == o.location_ && reason_ == o.reason_ &&
           (kind_ != Kind::invalidWiredMemoryFraction || fraction_ == o.fraction_);
  }

 private:
  friend struct Qwen3TTSLoadingError;
  TTSError(Kind kind, const std::string& message, std::string location = {}, std::string reason = {},
           double fraction = 0)
      : std::runtime_error(message),
        kind_(kind),
        location_(std::move(location)),
        reason_(std::move(reason)),
        fraction_(fraction) {}
  Kind kind_;
  std::string location_, reason_;
  double fraction_;
};

}  // namespace qwen3tts
