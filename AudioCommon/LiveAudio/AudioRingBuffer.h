#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace audio {

// Keeps the newest `capacity` samples between one writer thread and one reader thread, without a
// lock: a full buffer drops its oldest samples as new ones arrive. A read always returns the
// count asked for, the oldest stored samples first and silence after them.
class AudioRingBuffer {
 public:
  explicit AudioRingBuffer(int64_t capacity);  // capacity of at least 1

  void write(const std::vector<float>& samples) { write(samples.data(), static_cast<int64_t>(samples.size())); }
  void write(const float* samples, int64_t count);
  std::vector<float> read(int64_t count);
  int64_t available() const;
  int64_t capacity() const { return capacity_; }

 private:
  const int64_t capacity_;
  std::unique_ptr<std::atomic<float>[]> buffer_;
  std::atomic<int64_t> written_{0};  // samples ever written (writer only)
  std::atomic<int64_t> claimed_{0};  // written_ once the write in progress is done
  std::atomic<int64_t> read_{0};     // samples ever consumed or skipped (reader only)
};

// A ring that never overwrites: a write stores what fits and says how much. One slot stays empty,
// so it holds at most capacity - 1 samples. Safe for one writer thread and one reader thread at
// once without a lock; neither side allocates.
class AudioSampleRingBuffer {
 public:
  explicit AudioSampleRingBuffer(int64_t capacity);

  int64_t availableToRead() const;
  int64_t availableToWrite() const;
  int64_t write(const std::vector<float>& samples) {
    return write(samples.data(), static_cast<int64_t>(samples.size()));
  }
  int64_t write(const float* samples, int64_t count);
  int64_t read(float* destination, int64_t count);
  // Empties the ring; only while neither side is running.
  void reset();

 private:
  const int64_t capacity_;
  std::unique_ptr<float[]> buffer_;
  std::atomic<int64_t> writePos_{0};
  std::atomic<int64_t> readPos_{0};
};

}  // namespace audio
