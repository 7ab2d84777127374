#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform::media {

// Encodes mono samples as AAC-LC at `bitRate` into one file, fed a block at a time, so a long
// signal is never held whole. The file is written through `descriptor` (open for writing and
// seeking; the caller owns it, an atomic file's for instance); the container is chosen from the
// extension of `nameForFormat` (see aacContainer). Every failure throws MediaFailure(encode).
// The muxer for an output name: the container its extension names (case aside) when that one
// holds AAC: MPEG-4 (.m4a, .m4b, .mp4, .mov, .3gp, .3g2), ADTS (.aac, .adts), Matroska (.mka,
// .mkv); MPEG-4 audio for a name without an extension. Any other extension (.mp3, .ogg, .wav,
// .caf, .txt, a playlist) throws MediaFailure(encode) naming it.
const char* aacContainer(const std::string& nameForFormat);

class AacEncoder {
 public:
  AacEncoder(int descriptor, const std::string& nameForFormat, int rate, int bitRate);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  void append(const float* samples, size_t count);
  // Flushes the encoder and writes the container's trailer; nothing may be appended after.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole signal at once.
void writeAac(int descriptor, const std::string& nameForFormat, const std::vector<float>& samples, int rate,
              int bitRate);

}  // namespace platform::media
