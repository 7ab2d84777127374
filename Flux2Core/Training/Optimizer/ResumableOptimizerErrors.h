#pragma once

#include <cstdint>
#include <string>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

// The cases of restoring an optimizer's state: each makes a Flux2Error of its kind, the Lion
// optimizer's with texts of their own.
struct ResumableAdamWError {
  // "Invalid optimizer state format: " + text.
  static Flux2Error invalidStateFormat(const std::string& text) {
    return {Flux2Error::Kind::invalidStateFormat, "Invalid optimizer state format: " + text};
  }
  // "Optimizer state mismatch: expected <n> arrays, got <m>".
  static Flux2Error stateMismatch(int64_t expected, int64_t found) {
    return {Flux2Error::Kind::stateMismatch,
            "Optimizer state mismatch: expected " + std::to_string(expected) + " arrays, got " + std::to_string(found)};
  }
};

struct ResumableLionError {
  // "Invalid Lion optimizer state format: " + text.
  static Flux2Error invalidStateFormat(const std::string& text) {
    return {Flux2Error::Kind::lionInvalidStateFormat, "Invalid Lion optimizer state format: " + text};
  }
  static Flux2Error stateMismatch(int64_t expected, int64_t found) {
    return {Flux2Error::Kind::lionStateMismatch, "Lion optimizer state mismatch: expected " + std::to_string(expected) +
                                                     " arrays, got " + std::to_string(found)};
  }
};

}  // namespace flux2
