/*
 * Composes the messages for the speech models' own failures, placing the caller's names and
 * reasons in a fixed sentence beside the matching Case. The wording counts beyond display:
 * operator== compares the text as well as the kind.
 */
#include "AudioCommon/AudioModelError.h"

namespace audio {

AudioModelError AudioModelError::modelLoadFailed(const std::string& modelId, const std::string& reason,
                                                 std::optional<std::string> underlying) {
  std::string text = "Failed to load model '" + modelId + "': " + reason;
  // The underlying error is extra detail after the reason, so it goes in parentheses.
  if (underlying) text += " (" + *underlying + ")";
  return {Case::modelLoadFailed, text};
}

AudioModelError AudioModelError::weightLoadingFailed(const std::string& path, std::optional<std::string> underlying) {
  std::string text = "Failed to load weights from '" + path + "'";
  // No separate reason exists here, so the underlying text takes its place; without it the message
  // ends at the path.
  if (underlying) text += ": " + *underlying;
  return {Case::weightLoadingFailed, text};
}

AudioModelError AudioModelError::inferenceFailed(const std::string& operation, const std::string& reason) {
  return {Case::inferenceFailed, "Inference failed during " + operation + ": " + reason};
}

AudioModelError AudioModelError::invalidConfiguration(const std::string& model, const std::string& reason) {
  return {Case::invalidConfiguration, "Invalid configuration for '" + model + "': " + reason};
}

AudioModelError AudioModelError::voiceNotFound(const std::string& voice, const std::string& searchPath) {
  return {Case::voiceNotFound, "Voice preset '" + voice + "' not found at '" + searchPath + "'"};
}

}  // namespace audio
