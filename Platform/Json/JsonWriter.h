#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace platform {

// Writes JSON in the one canonical form the event streams use: compact, object keys in byte
// order at every level, "/" escaped as "\/", non-ASCII text as raw UTF-8 and floating-point
// numbers in their shortest form that reads back to the same value.
struct JsonWriter {
  // Throws std::invalid_argument when the value has no JSON text: a string that is not valid
  // UTF-8, a non-finite number, binary data or a discarded value.
  static std::string write(const nlohmann::json& value);
};

}  // namespace platform
