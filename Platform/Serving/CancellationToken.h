#pragma once

#include <atomic>
#include <stdexcept>

namespace platform::serving {

// The error of work that stopped because it was cancelled.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// A cancel request shared between the party that cancels (a reader thread, a caller) and the
// work that checks it at its checkpoints. Lock-free and safe from any thread. A one-shot user
// only ever cancels; an engine that serves requests one after another resets it before each.
class CancellationToken {
 public:
  void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  void reset() noexcept { cancelled_.store(false, std::memory_order_release); }
  bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Whether the token was cancelled, clearing it: for work that acts on a cancel once and
  // leaves the token clear for the next request.
  bool consume() noexcept { return cancelled_.exchange(false, std::memory_order_acq_rel); }

  // Throws Cancelled when the token is cancelled.
  void check() const {
    if (isCancelled()) throw Cancelled();
  }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace platform::serving
