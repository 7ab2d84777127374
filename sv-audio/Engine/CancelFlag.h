#pragma once

#include <mutex>

namespace svaudio {

// Set by a "cancel" line, cleared when a queued request starts, read by the operations at their
// checkpoints.
class CancelFlag {
 public:
  bool get() const {
    std::lock_guard<std::mutex> hold(lock_);
    return v_;
  }
  void set(bool value) {
    std::lock_guard<std::mutex> hold(lock_);
    v_ = value;
  }

 private:
  mutable std::mutex lock_;
  bool v_ = false;
};

CancelFlag& cancelFlag();

}  // namespace svaudio
