/*
 * Hands samples from a producer to a consumer through a ring, with a linked list of chunks taking
 * the rest when the ring is full. write() appends at the list's tail and frees what lies before
 * head_; read() drains the ring, then moves head_ along the chunks, so the two sides work at
 * opposite ends. pendingCount_ tells write() whether the list has been used up, and resetting_
 * with reading_ keeps reset() and read() apart.
 */
#include "AudioCommon/LiveAudio/PlaybackSampleBuffer.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace audio {

PlaybackSampleBuffer::PlaybackSampleBuffer(int64_t capacity) : ring_(std::max<int64_t>(2, capacity)) {
  // An empty chunk at the head, so the list is never empty.
  oldest_ = tail_ = new Pending();
  head_.store(oldest_);
}

PlaybackSampleBuffer::~PlaybackSampleBuffer() {
  for (Pending* p = oldest_; p;) {
    Pending* next = p->next.load();
    delete p;
    p = next;
  }
}

int64_t PlaybackSampleBuffer::availableToRead() const {
  return ring_.availableToRead() + pendingCount_.load(std::memory_order_acquire);
}

void PlaybackSampleBuffer::write(const std::vector<float>& samples) {
  if (samples.empty()) return;
  compact();
  // Nothing may overtake samples already waiting in the list.
  int64_t written = 0;
  if (pendingCount_.load(std::memory_order_acquire) == 0) written = ring_.write(samples);
  const auto length = static_cast<int64_t>(samples.size());
  if (written < length) {
    // With room for 3 of 10 samples, the chunk holds all 10 with offset 3, and pendingCount_ grows
    // by 7.
    auto* chunk = new Pending();
    chunk->samples = samples;
    chunk->offset.store(written, std::memory_order_relaxed);
    // Counted before the chunk is linked: otherwise read() could subtract samples not yet added,
    // and the count would dip below zero.
    pendingCount_.fetch_add(length - written, std::memory_order_release);
    tail_->next.store(chunk, std::memory_order_release);
    tail_ = chunk;
  }
}

int64_t PlaybackSampleBuffer::read(float* destination, int64_t count) {
  reading_.store(true);
  if (resetting_.load()) {
    reading_.store(false);
    return 0;
  }
  int64_t n = 0;
  Pending* chunk = head_.load(std::memory_order_relaxed);
  while (n < count) {
    // The ring first: a write that fills it and parks the rest puts its head in the ring before
    // the rest becomes visible here, and while anything is parked the ring takes nothing new.
    n += ring_.read(destination + n, count - n);
    if (n >= count) break;
    const int64_t offset = chunk->offset.load(std::memory_order_relaxed);
    const auto size = static_cast<int64_t>(chunk->samples.size());
    // A used-up chunk stays as head_ until it has a successor, so the producer still has a node to
    // link the next one to.
    if (offset >= size) {
      Pending* next = chunk->next.load(std::memory_order_acquire);
      if (!next) break;
      head_.store(next, std::memory_order_release);
      chunk = next;
      continue;
    }
    const int64_t m = std::min(size - offset, count - n);
    std::memcpy(destination + n, chunk->samples.data() + offset, static_cast<size_t>(m) * sizeof(float));
    chunk->offset.store(offset + m, std::memory_order_relaxed);
    pendingCount_.fetch_sub(m, std::memory_order_release);
    n += m;
  }
  reading_.store(false);
  return n;
}

void PlaybackSampleBuffer::reset() {
  // Each side raises its own flag before it looks at the other's, so either read() backs out or
  // the loop below waits for it.
  resetting_.store(true);
  while (reading_.load()) std::this_thread::yield();
  ring_.reset();
  Pending* last = tail_;
  last->offset.store(static_cast<int64_t>(last->samples.size()), std::memory_order_relaxed);
  head_.store(last, std::memory_order_release);
  pendingCount_.store(0, std::memory_order_release);
  freeBefore(last);
  resetting_.store(false);
}

void PlaybackSampleBuffer::compact() { freeBefore(head_.load(std::memory_order_acquire)); }

void PlaybackSampleBuffer::freeBefore(Pending* keep) {
  while (oldest_ != keep) {
    Pending* next = oldest_->next.load(std::memory_order_acquire);
    delete oldest_;
    oldest_ = next;
  }
}

}  // namespace audio
