#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace svimage {

// Typed reads of one key of a JSON object, shared by the configuration and the requests:
// a missing key or a value of another type reads as absent.
struct JsonValues {
  static std::optional<std::string> text(const nlohmann::json& object, const char* key);
  static std::optional<bool> boolean(const nlohmann::json& object, const char* key);
  // A number with a whole value that fits a signed 64-bit integer (8 and 8.0, not 8.5).
  static std::optional<int64_t> wholeNumber(const nlohmann::json& object, const char* key);
  // Any number, narrowed to a 32-bit float.
  static std::optional<float> float32(const nlohmann::json& object, const char* key);
  // Any number as an unsigned 64-bit value: the fraction is dropped and a negative value
  // wraps modulo 2^64 (-1 is 18446744073709551615).
  static std::optional<uint64_t> wrappedUnsigned(const nlohmann::json& object, const char* key);
};

}  // namespace svimage
