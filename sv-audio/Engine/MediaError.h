#pragma once

#include <string>

#include "sv-audio/Engine/EngineError.h"

namespace svaudio {

// The cases of the engine's media functions: each makes an EngineError of its case
// (isMediaFailure()). Only noAudioTrack's text begins with "no_audio", and only its code is
// "no_audio".
struct MediaError {
  static EngineError unreadable(const std::string& detail) {
    return {EngineError::Case::unreadable, "unreadable: " + detail};
  }
  static EngineError encode(const std::string& detail) { return {EngineError::Case::encode, "encode: " + detail}; }
  // `path` is the file without an audio track, for the log line of the failed request.
  static EngineError noAudioTrack(const std::string& path = {}) {
    return {EngineError::Case::noAudioTrack, "no_audio_track", path.empty() ? "" : path + " has no audio track"};
  }
};

}  // namespace svaudio
