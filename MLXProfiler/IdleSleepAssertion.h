#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

namespace mlxprofiler {

// Keeps the machine from idle sleep while it lives: an inhibitor lock held through the
// systemd-inhibit program, released when the assertion is released or this process ends
// (the program waits on a pipe that only this process holds open). Without the program it
// logs once and holds nothing.
class IdleSleepAssertion {
 public:
  // `inhibitor` is the program to run; by default systemd-inhibit found on PATH.
  explicit IdleSleepAssertion(const std::string& reason, std::optional<std::string> inhibitor = defaultInhibitor());
  ~IdleSleepAssertion();
  IdleSleepAssertion(const IdleSleepAssertion&) = delete;
  IdleSleepAssertion& operator=(const IdleSleepAssertion&) = delete;

  // Ends the hold once; later calls do nothing.
  void release();
  bool isHeld() const;

  static std::optional<std::string> defaultInhibitor();

 private:
  mutable std::mutex lock_;
  pid_t child_ = -1;  // the held token
  int holdFd_ = -1;
};

}  // namespace mlxprofiler
