#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Media/AacWriter.h"

namespace svaudio {

// The output of a join, encoded as it grows instead of held whole: samples go to the AAC file
// as they come, except the first and last few hundred, which wait for the fades (up to 480
// samples at each end, less for a short output). The file (an atomic write at `out`) is made
// when the first samples leave; nothing is left behind unless finish() commits it.
class JoinedAudio {
 public:
  // Throws MediaError::encode when the extension of `out` names no container for AAC.
  JoinedAudio(std::string out, int rate, int bitRate);
  ~JoinedAudio();

  // Throw MediaError::encode; also when the output would reach the writer's 2^32 samples.
  void append(const float* samples, size_t count);
  void appendSilence(size_t count);

  uint64_t length() const { return total_; }
  bool empty() const { return total_ == 0; }

  // Fades, flushes and renames the file over `out`. Throws MediaError::encode.
  void finish();

 private:
  void flush(size_t keep);
  void write(const float* samples, size_t count);

  std::string out_;
  int rate_;
  int bitRate_;
  uint64_t total_ = 0;
  bool fadedIn_ = false;
  std::vector<float> pending_;
  std::optional<platform::files::AtomicFile> file_;
  std::unique_ptr<platform::media::AacEncoder> encoder_;
};

}  // namespace svaudio
