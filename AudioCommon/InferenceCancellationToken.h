#pragma once

#include <mutex>
#include <stdexcept>

namespace audio {

// The error raised by work that stops because it was cancelled.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("cancelled") {}
};

// A cancellation flag shared between the party that cancels and the work that checks. It moves
// once from not cancelled to cancelled and stays there.
class InferenceCancellationToken {
 public:
  bool isCancelled() const {
    std::lock_guard<std::mutex> hold(lock_);
    return cancelled_;
  }
  void cancel() {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = true;
  }
  // Throws CancellationError when this token, or the caller's own stop request, is cancelled.
  void checkCancellation(bool callerCancelled = false) const {
    if (isCancelled() || callerCancelled) throw CancellationError();
  }

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
};

}  // namespace audio
