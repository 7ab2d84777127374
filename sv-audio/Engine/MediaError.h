#pragma once

#include <stdexcept>
#include <string>

namespace svaudio {

// Failures of the engine's media functions. Only noAudioTrack's text begins with "no_audio".
class MediaError : public std::runtime_error {
 public:
  enum class Case { unreadable, encode, noAudioTrack };

  static MediaError unreadable(const std::string& detail) { return {Case::unreadable, "unreadable: " + detail}; }
  static MediaError encode(const std::string& detail) { return {Case::encode, "encode: " + detail}; }
  // `path` is the file without an audio track, for the log line of the failed request.
  static MediaError noAudioTrack(const std::string& path = {}) {
    return {Case::noAudioTrack, "no_audio_track", path.empty() ? "" : path + " has no audio track"};
  }

  Case kind() const { return kind_; }
  // What the log line of a failed request says when the code alone does not.
  const std::string& detail() const { return detail_; }
  // The event code: "no_audio" for a text that begins so, "failed" otherwise.
  std::string code() const { return std::string(what()).rfind("no_audio", 0) == 0 ? "no_audio" : "failed"; }

 private:
  MediaError(Case kind, const std::string& text, std::string detail = {})
      : std::runtime_error(text), kind_(kind), detail_(std::move(detail)) {}
  Case kind_;
  std::string detail_;
};

}  // namespace svaudio
