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
  static MediaError noAudioTrack() { return {Case::noAudioTrack, "no_audio_track"}; }

  Case kind() const { return kind_; }
  // The event code: "no_audio" for a text that begins so, "failed" otherwise.
  std::string code() const { return std::string(what()).rfind("no_audio", 0) == 0 ? "no_audio" : "failed"; }

 private:
  MediaError(Case kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Case kind_;
};

}  // namespace svaudio
