#pragma once

#include <stdexcept>
#include <string>

namespace platform::media {

// What went wrong in the media layer; the text carries the library's own explanation.
enum class MediaFailureKind {
  open,          // the file is missing, unreadable or of no known type
  notAudioFile,  // the file opened but is not a plain audio file (a video track is present)
  noAudioTrack,  // the container holds no audio stream
  decode,        // decoding or converting the audio failed
  encode,        // creating, encoding or writing an output file failed
};

class MediaFailure : public std::runtime_error {
 public:
  MediaFailure(MediaFailureKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  MediaFailureKind kind() const { return kind_; }

 private:
  MediaFailureKind kind_;
};

// The library's explanation of one of its error codes.
std::string errorText(int code);

}  // namespace platform::media
