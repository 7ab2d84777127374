#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace flux2 {

class ResumableAdamWError : public std::runtime_error {
 public:
  enum class Kind { invalidStateFormat, stateMismatch };
  // "Invalid optimizer state format: " + text.
  static ResumableAdamWError invalidStateFormat(const std::string& text) {
    return ResumableAdamWError(Kind::invalidStateFormat, "Invalid optimizer state format: " + text);
  }
  // "Optimizer state mismatch: expected <n> arrays, got <m>".
  static ResumableAdamWError stateMismatch(int64_t expected, int64_t found) {
    return ResumableAdamWError(Kind::stateMismatch, "Optimizer state mismatch: expected " + std::to_string(expected) +
                                                        " arrays, got " + std::to_string(found));
  }
  Kind kind() const { return kind_; }

 private:
  ResumableAdamWError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

class ResumableLionError : public std::runtime_error {
 public:
  enum class Kind { invalidStateFormat, stateMismatch };
  // "Invalid Lion optimizer state format: " + text.
  static ResumableLionError invalidStateFormat(const std::string& text) {
    return ResumableLionError(Kind::invalidStateFormat, "Invalid Lion optimizer state format: " + text);
  }
  static ResumableLionError stateMismatch(int64_t expected, int64_t found) {
    return ResumableLionError(Kind::stateMismatch, "Lion optimizer state mismatch: expected " +
                                                       std::to_string(expected) + " arrays, got " +
                                                       std::to_string(found));
  }
  Kind kind() const { return kind_; }

 private:
  ResumableLionError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace flux2
