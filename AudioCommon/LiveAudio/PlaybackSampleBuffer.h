#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "AudioCommon/LiveAudio/AudioRingBuffer.h"

namespace audio {

// Never loses a sample: a ring first, then an unbounded list of whatever did not fit, read after
// the ring in order. One producer thread writes (and allocates); one consumer, typically a
// real-time render callback, reads without a lock and without allocating. Consumed overflow is
// freed on the producer's side (write, compact).
class PlaybackSampleBuffer {
 public:
  explicit PlaybackSampleBuffer(int64_t capacity);  // the ring gets at least 2 slots
  ~PlaybackSampleBuffer();
  PlaybackSampleBuffer(const PlaybackSampleBuffer&) = delete;
  PlaybackSampleBuffer& operator=(const PlaybackSampleBuffer&) = delete;

  int64_t availableToRead() const;
  void write(const std::vector<float>& samples);
  int64_t read(float* destination, int64_t count);
  // Producer side: drops everything; a read running at the same time finishes first, and reads
  // during the reset give nothing.
  void reset();
  // Producer side: frees the overflow chunks already read.
  void compact();

 private:
  struct Pending {
    std::vector<float> samples;
    std::atomic<int64_t> offset{0};
    std::atomic<Pending*> next{nullptr};
  };
  void freeBefore(Pending* keep);

  AudioSampleRingBuffer ring_;
  Pending* oldest_;             // producer: the first chunk not yet freed
  Pending* tail_;               // producer: the newest chunk
  std::atomic<Pending*> head_;  // consumer: the chunk being read
  std::atomic<int64_t> pendingCount_{0};
  std::atomic<bool> resetting_{false};
  std::atomic<bool> reading_{false};
};

}  // namespace audio
