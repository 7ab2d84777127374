#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace audio {

// The error of the audio loader and the streaming reader, for conditions they detect themselves.
class AudioLoadError : public std::runtime_error {
 public:
  enum class Case {
    unsupportedFormat,
    invalidChannelSelection,
    invalidStreamConfiguration,
    conversionFailed,
    bufferCreationFailed,
    noFloatData,
    invalidWAVFile,
  };

  static AudioLoadError unsupportedFormat(const std::string& detail);
  static AudioLoadError invalidChannelSelection(const std::vector<int64_t>& selection, int64_t channelCount);
  static AudioLoadError invalidStreamConfiguration(const std::string& detail);
  static AudioLoadError conversionFailed(const std::string& detail);
  static AudioLoadError bufferCreationFailed();
  static AudioLoadError noFloatData();
  static AudioLoadError invalidWAVFile();

  Case kind() const { return kind_; }

 private:
  AudioLoadError(Case kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Case kind_;
};

}  // namespace audio
