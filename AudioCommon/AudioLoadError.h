#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "AudioCommon/AudioModelError.h"

namespace audio {

// The cases of the audio loader and the streaming reader, for conditions they detect themselves:
// each makes an AudioModelError of its case.
struct AudioLoadError {
  static AudioModelError unsupportedFormat(const std::string& detail);
  static AudioModelError invalidChannelSelection(const std::vector<int64_t>& selection, int64_t channelCount);
  static AudioModelError invalidStreamConfiguration(const std::string& detail);
  static AudioModelError conversionFailed(const std::string& detail);
  static AudioModelError bufferCreationFailed();
  static AudioModelError noFloatData();
  static AudioModelError invalidWAVFile();
};

}  // namespace audio
