#pragma once
// Failures of loading a local model bundle, each with its fixed message.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace qwen3tts {

class Qwen3TTSLoadingError : public std::runtime_error {
 public:
  enum class Kind {
    nonFileURL,
    directoryNotFound,
    pathIsNotDirectory,
    requiredFileUnavailable,
    weightsUnavailable,
    invalidConfiguration,
    invalidWiredMemoryFraction
  };

  // `location` is a text that names something other than a local file (a web address).
  static Qwen3TTSLoadingError nonFileURL(const std::string& location);
  static Qwen3TTSLoadingError directoryNotFound(const std::filesystem::path& path);
  static Qwen3TTSLoadingError pathIsNotDirectory(const std::filesystem::path& path);
  static Qwen3TTSLoadingError requiredFileUnavailable(const std::filesystem::path& path);
  static Qwen3TTSLoadingError weightsUnavailable(const std::filesystem::path& path);
  static Qwen3TTSLoadingError invalidConfiguration(const std::filesystem::path& path, const std::string& reason);
  static Qwen3TTSLoadingError invalidWiredMemoryFraction(double fraction);

  Kind kind() const { return kind_; }
  const std::string& location() const { return location_; }
  const std::string& reason() const { return reason_; }
  double fraction() const { return fraction_; }
  bool operator==(const Qwen3TTSLoadingError& o) const {
    return kind_ == o.kind_ && location_ == o.location_ && reason_ == o.reason_ &&
           (kind_ != Kind::invalidWiredMemoryFraction || fraction_ == o.fraction_);
  }

 private:
  Qwen3TTSLoadingError(Kind kind, const std::string& message, std::string location, std::string reason = {},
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

// The shortest decimal text that reads back to the same double ("0.0", "1.5", "inf", "nan").
std::string shortestDecimal(double value);

}  // namespace qwen3tts
