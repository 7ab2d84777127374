#pragma once

#include <exception>
#include <optional>
#include <string>

namespace audio {

// The error a speech model raises when it cannot be loaded, configured or run.
class AudioModelError : public std::exception {
 public:
  enum class Case { modelLoadFailed, weightLoadingFailed, inferenceFailed, invalidConfiguration, voiceNotFound };

  // `underlying` is the description of the error that caused this one, when there is one.
  static AudioModelError modelLoadFailed(const std::string& modelId, const std::string& reason,
                                         std::optional<std::string> underlying = {});
  static AudioModelError weightLoadingFailed(const std::string& path, std::optional<std::string> underlying = {});
  static AudioModelError inferenceFailed(const std::string& operation, const std::string& reason);
  static AudioModelError invalidConfiguration(const std::string& model, const std::string& reason);
  static AudioModelError voiceNotFound(const std::string& voice, const std::string& searchPath);

  Case kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AudioModelError(Case kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Case kind_;
  std::string description_;
};

}  // namespace audio
