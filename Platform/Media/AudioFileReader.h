#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::media {

// Reads the first audio stream of a file as planar 32-bit float frames at the file's own rate and
// channel count, a block at a time. Throws MediaFailure.
class AudioFileReader {
 public:
  // audioOnly refuses containers that carry a video track (cover pictures do not count), the way
  // an audio-file reader refuses movies.
  static std::unique_ptr<AudioFileReader> open(const std::string& path, bool audioOnly = true);
  ~AudioFileReader();

  double sampleRate() const;
  int channels() const;
  // Frames the container announces; an estimate for compressed files, 0 when unknown.
  int64_t lengthFrames() const;
  // Frames handed out so far.
  int64_t position() const;

  // Appends up to maxFrames frames to `out` (one vector per channel, resized to channels()).
  // Returns the number appended; 0 means the stream has ended.
  int64_t read(int64_t maxFrames, std::vector<std::vector<float>>& out);

 private:
  struct State;
  explicit AudioFileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::media
