/*
 * Two sample rings, each for one writer thread and one reader thread without a lock. The first
 * counts positions upward without wrapping and takes them modulo the capacity to find a slot; its
 * writer never waits, and its reader detects overwritten samples and copies again. The second
 * keeps wrapped positions and refuses what does not fit, so neither side touches the other's
 * slots. In both, a release store of the position publishes the samples written before it.
 */
#include "AudioCommon/LiveAudio/AudioRingBuffer.h"

#include <algorithm>
#include <cstring>

namespace audio {

AudioRingBuffer::AudioRingBuffer(int64_t capacity)
    : capacity_(std::max<int64_t>(capacity, 1)), buffer_(new std::atomic<float>[static_cast<size_t>(capacity_)]) {
  for (int64_t i = 0; i < capacity_; ++i) buffer_[i].store(0, std::memory_order_relaxed);
}

void AudioRingBuffer::write(const float* samples, int64_t count) {
  if (count <= 0) return;
  int64_t w = written_.load(std::memory_order_relaxed);
  // Only the last `capacity` samples of a long write can survive it.
  const int64_t skip = std::max<int64_t>(0, count - capacity_);
  // Skipped samples still count as written: with capacity 4, nothing written yet and 10 samples
  // given, 6 are skipped and positions 6 to 9 are stored.
  w += skip;
  // Announce the slots about to be overwritten before touching them, so that a reader copying
  // them at the same time can tell (a sequence lock without the lock).
  claimed_.store(w + count - skip, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (int64_t i = skip; i < count; ++i, ++w) buffer_[w % capacity_].store(samples[i], std::memory_order_relaxed);
  written_.store(w, std::memory_order_release);
}

std::vector<float> AudioRingBuffer::read(int64_t count) {
  std::vector<float> out(static_cast<size_t>(std::max<int64_t>(count, 0)), 0.0f);
  if (count <= 0) return out;
  int64_t start = read_.load(std::memory_order_relaxed);
  int64_t taken = 0;
  for (;;) {
    const int64_t w = written_.load(std::memory_order_acquire);
    // With capacity 4, 10 samples written and 3 consumed, reading resumes at 6.
    start = std::max(start, w - capacity_);  // what was overwritten is gone
    taken = std::min(count, w - start);
    for (int64_t i = 0; i < taken; ++i)
      out[static_cast<size_t>(i)] = buffer_[(start + i) % capacity_].load(std::memory_order_relaxed);
    // The writer may have lapped the copy; then the oldest copied samples are stale: read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    // Also repeats while a write that claimed these slots is unfinished, until its new position is
    // published.
    if (claimed_.load(std::memory_order_relaxed) - capacity_ <= start) break;
  }
  std::fill(out.begin() + taken, out.end(), 0.0f);
  // Advances only by the samples taken; padding silence does not count as consumed.
  read_.store(start + taken, std::memory_order_relaxed);
  return out;
}

int64_t AudioRingBuffer::available() const {
  const int64_t w = written_.load(std::memory_order_acquire);
  return std::min(capacity_, w - read_.load(std::memory_order_relaxed));
}

// A capacity of 0 or 1 gives a ring that accepts nothing; one slot is allocated even so.
AudioSampleRingBuffer::AudioSampleRingBuffer(int64_t capacity)
    : capacity_(std::max<int64_t>(capacity, 0)),
      buffer_(new float[static_cast<size_t>(std::max<int64_t>(capacity_, 1))]()) {}

int64_t AudioSampleRingBuffer::availableToRead() const {
  if (capacity_ == 0) return 0;
  const int64_t w = writePos_.load(std::memory_order_acquire), r = readPos_.load(std::memory_order_acquire);
  // With capacity 8, read position 5 and write position 3, 8 - 5 + 3 = 6 samples are waiting.
  return w >= r ? w - r : capacity_ - r + w;
}

int64_t AudioSampleRingBuffer::availableToWrite() const {
  // The slot held back keeps equal positions meaning empty, never full.
  return std::max<int64_t>(0, capacity_ - 1 - availableToRead());
}

int64_t AudioSampleRingBuffer::write(const float* samples, int64_t count) {
  const int64_t n = std::min(availableToWrite(), count);
  if (n <= 0) return 0;
  const int64_t w = writePos_.load(std::memory_order_relaxed);
  // The copy splits at the end of the storage: writing 5 samples at position 6 of 8 puts 2 there
  // and 3 at the front, leaving the position at 3.
  const int64_t first = std::min(capacity_ - w, n);
  std::memcpy(buffer_.get() + w, samples, static_cast<size_t>(first) * sizeof(float));
  std::memcpy(buffer_.get(), samples + first, static_cast<size_t>(n - first) * sizeof(float));
  writePos_.store((w + n) % capacity_, std::memory_order_release);
  return n;
}

int64_t AudioSampleRingBuffer::read(float* destination, int64_t count) {
  const int64_t n = std::min(availableToRead(), count);
  if (n <= 0) return 0;
  const int64_t r = readPos_.load(std::memory_order_relaxed);
  const int64_t first = std::min(capacity_ - r, n);
  std::memcpy(destination, buffer_.get() + r, static_cast<size_t>(first) * sizeof(float));
  std::memcpy(destination + first, buffer_.get(), static_cast<size_t>(n - first) * sizeof(float));
  // Released only after the copy, since the writer may reuse these slots as soon as it sees the
  // new position.
  readPos_.store((r + n) % capacity_, std::memory_order_release);
  return n;
}

void AudioSampleRingBuffer::reset() {
  readPos_.store(0, std::memory_order_relaxed);
  writePos_.store(0, std::memory_order_relaxed);
}

}  // namespace audio
