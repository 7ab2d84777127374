#pragma once

#include <cstdint>

namespace platform::media {

// What decoding left out of a file: packets the decoder refused or the reader could not read
// (skipped, as players skip them; the bytes between frames that the demuxer cannot make sense of
// go unseen), and, once such a file was decoded to its end, the audio its container announces
// beyond what was decoded.
struct SkippedAudio {
  int64_t damagedPackets = 0;
  double missingSeconds = 0;  // 0 as well when the container announces no length

  bool any() const { return damagedPackets > 0; }
};

namespace detail {

// Called by the decoders; counted by the innermost open count of the thread, if any.
void countDamagedPacket();
void countMissing(double seconds);

}  // namespace detail

// Counts what the decoders skip on this thread while it lives. Counts nest: what an inner count
// sees goes to the outer one as well when it ends, unless it was discarded (a decode given up and
// done again another way would otherwise count the same damage twice).
class SkippedAudioCount {
 public:
  SkippedAudioCount();
  ~SkippedAudioCount();
  SkippedAudioCount(const SkippedAudioCount&) = delete;
  SkippedAudioCount& operator=(const SkippedAudioCount&) = delete;

  const SkippedAudio& skipped() const { return skipped_; }
  void discard() { discarded_ = true; }

 private:
  friend void detail::countDamagedPacket();
  friend void detail::countMissing(double);
  SkippedAudio skipped_;
  SkippedAudioCount* outer_;
  bool discarded_ = false;
};

}  // namespace platform::media
