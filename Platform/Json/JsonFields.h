#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Json/JsonError.h"

namespace platform {

// Typed reads of one key of a JSON object, under one of two rules:
// - lenient: a missing key, or a value of another type (null included), reads as absent;
// - strict: a missing key or null reads as absent; a value of another type throws
//   JsonError::typeMismatch.
// A value that is not an object has no keys.
struct JsonFields {
  enum class Rule { lenient, strict };

  static std::optional<std::string> text(const nlohmann::json& object, const std::string& key,
                                         Rule rule = Rule::lenient);
  static std::optional<bool> boolean(const nlohmann::json& object, const std::string& key, Rule rule = Rule::lenient);
  // A number with a whole value that fits a signed 64-bit integer (8 and 8.0, not 8.5).
  static std::optional<int64_t> wholeNumber(const nlohmann::json& object, const std::string& key,
                                            Rule rule = Rule::lenient);
  // Any number.
  static std::optional<double> number(const nlohmann::json& object, const std::string& key, Rule rule = Rule::lenient);
  // Any number, narrowed to a 32-bit float.
  static std::optional<float> float32(const nlohmann::json& object, const std::string& key, Rule rule = Rule::lenient);
  // Any number as an unsigned 64-bit value: the fraction is dropped and a negative value wraps
  // modulo 2^64 (-1 is 18446744073709551615).
  static std::optional<uint64_t> wrappedUnsigned(const nlohmann::json& object, const std::string& key,
                                                 Rule rule = Rule::lenient);

  // The same conversions of one value; none when the value is of another kind.
  static std::optional<int64_t> asWholeNumber(const nlohmann::json& value);
  static std::optional<uint64_t> asWrappedUnsigned(const nlohmann::json& value);

  // The value under the key, or nullptr: missing, not an object, or (strict) null.
  static const nlohmann::json* member(const nlohmann::json& object, const std::string& key, Rule rule);

  // The kind of a value as a refusal names it: "a string", "a number", "an array", "null", …
  static std::string kindOf(const nlohmann::json& value);
};

}  // namespace platform
