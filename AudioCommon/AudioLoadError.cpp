#include "AudioCommon/AudioLoadError.h"

namespace audio {

AudioLoadError AudioLoadError::unsupportedFormat(const std::string& detail) {
  return {Case::unsupportedFormat, "Unsupported audio format: " + detail};
}

AudioLoadError AudioLoadError::invalidChannelSelection(const std::vector<int64_t>& selection, int64_t channelCount) {
  std::string list = "[";
  for (size_t i = 0; i < selection.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(selection[i]);
  }
  list += "]";
  return {Case::invalidChannelSelection,
          "Invalid audio channel selection " + list + "; file has " + std::to_string(channelCount) + " channel(s)"};
}

AudioLoadError AudioLoadError::invalidStreamConfiguration(const std::string& detail) {
  return {Case::invalidStreamConfiguration, "Invalid audio stream configuration: " + detail};
}

AudioLoadError AudioLoadError::conversionFailed(const std::string& detail) {
  return {Case::conversionFailed, "Audio conversion failed: " + detail};
}

AudioLoadError AudioLoadError::bufferCreationFailed() {
  return {Case::bufferCreationFailed, "Failed to create audio buffer"};
}
AudioLoadError AudioLoadError::noFloatData() { return {Case::noFloatData, "No float channel data available"}; }
AudioLoadError AudioLoadError::invalidWAVFile() { return {Case::invalidWAVFile, "Invalid WAV file format"}; }

}  // namespace audio
