/*
 * Builds the errors the loader and the streaming reader raise, pairing each Case with a fixed
 * message, some completed by the caller's detail. The factories only return the error; the caller
 * throws it. They can use AudioModelError's private constructor because that class names
 * AudioLoadError a friend.
 */
#include "AudioCommon/AudioLoadError.h"

namespace audio {

AudioModelError AudioLoadError::unsupportedFormat(const std::string& detail) {
  return {AudioModelError::Case::unsupportedFormat, "Unsupported audio format: " + detail};
}

// Lists the selection as given: {1, 5} on a stereo file reads "[1, 5]; file has 2 channel(s)", and
// an empty selection shows as "[]".
AudioModelError AudioLoadError::invalidChannelSelection(const std::vector<int64_t>& selection, int64_t channelCount) {
  std::string list = "[";
  for (size_t i = 0; i < selection.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(selection[i]);
  }
  list += "]";
  return {AudioModelError::Case::invalidChannelSelection,
          "Invalid audio channel selection " + list + "; file has " + std::to_string(channelCount) + " channel(s)"};
}

AudioModelError AudioLoadError::invalidStreamConfiguration(const std::string& detail) {
  return {AudioModelError::Case::invalidStreamConfiguration, "Invalid audio stream configuration: " + detail};
}

AudioModelError AudioLoadError::conversionFailed(const std::string& detail) {
  return {AudioModelError::Case::conversionFailed, "Audio conversion failed: " + detail};
}

AudioModelError AudioLoadError::bufferCreationFailed() {
  return {AudioModelError::Case::bufferCreationFailed, "Failed to create audio buffer"};
}
AudioModelError AudioLoadError::noFloatData() {
  return {AudioModelError::Case::noFloatData, "No float channel data available"};
}
AudioModelError AudioLoadError::invalidWAVFile() {
  return {AudioModelError::Case::invalidWAVFile, "Invalid WAV file format"};
}

}  // namespace audio
