/*
 * Typed reads of JSON members in two steps: member() finds the value, then a conversion yields an
 * optional that typed() turns into a result, an absence or a JsonError. Because both steps take
 * the rule, null can count as missing under the strict rule while other mismatches throw. The
 * number conversions also work alone on a single value.
 */
#include "Platform/Json/JsonFields.h"

#include <cmath>

namespace platform {
namespace {

using Json = nlohmann::json;
using Rule = JsonFields::Rule;

// The converted value, absent under the lenient rule, or a mismatch under the strict one.
template <typename T>
std::optional<T> typed(const Json* value, std::optional<T> converted, const std::string& key, Rule rule,
                       const char* expected) {
  // A null pointer means nothing was found, so converted is empty and is returned without an error
  // even under the strict rule.
  if (value == nullptr || converted) return converted;
  if (rule == Rule::strict) throw JsonError::typeMismatch(key, expected);
  return std::nullopt;
}

}  // namespace

const Json* JsonFields::member(const Json& object, const std::string& key, Rule rule) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // Under the lenient rule a null is returned like other values; it then fails conversion and
  // reads as absent. Under the strict rule it has to be dropped here, or typed() would throw for
  // it.
  if (it == object.end() || (rule == Rule::strict && it->is_null())) return nullptr;
  // The pointer refers into the object, so it holds only while the object lives and this member
  // stays in place.
  return &*it;
}

std::string JsonFields::kindOf(const Json& value) {
  if (value.is_null()) return "null";
  const std::string type = value.type_name();
  return (value.is_array() || value.is_object() ? "an " : "a ") + type;
}

std::optional<int64_t> JsonFields::asWholeNumber(const Json& value) {
  // Unsigned has to be tested first: is_number_integer() is also true for unsigned values, and
  // get<int64_t>() would turn 2^63 into a negative number.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // -2^63 is exact as a double; 2^63 is the first value beyond the range.
    if (number != std::trunc(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

std::optional<uint64_t> JsonFields::asWrappedUnsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  if (!value.is_number_float()) return std::nullopt;
  const double number = std::trunc(value.get<double>());
  if (!std::isfinite(number)) return std::nullopt;
  // Within the signed range the two's-complement cast wraps exactly; beyond it every double is
  // a multiple of 2048, so reducing modulo 2^64 in floating point is exact too. (Converting an
  // out-of-range double directly is undefined.)
  if (number >= -9223372036854775808.0 && number < 9223372036854775808.0)
    return static_cast<uint64_t>(static_cast<int64_t>(number));
  // fmod keeps the sign of its first operand, hence the correction below. For -2^64 - 4096 it
  // gives -4096, and adding 2^64 gives 18446744073709547520. A negative remainder here is at most
  // -2048, so the sum stays below 2^64 and the cast is defined.
  constexpr double twoTo64 = 18446744073709551616.0;
  double reduced = std::fmod(number, twoTo64);
  if (reduced < 0) reduced += twoTo64;
  return static_cast<uint64_t>(reduced);
}

std::optional<std::string> JsonFields::text(const Json& object, const std::string& key, Rule rule) {
  const Json* value = member(object, key, rule);
  return typed<std::string>(value,
                            value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt, key,
                            rule, "a string");
}

std::optional<bool> JsonFields::boolean(const Json& object, const std::string& key, Rule rule) {
  const Json* value = member(object, key, rule);
  return typed<bool>(value, value && value->is_boolean() ? std::optional(value->get<bool>()) : std::nullopt, key, rule,
                     "a boolean");
}

std::optional<int64_t> JsonFields::wholeNumber(const Json& object, const std::string& key, Rule rule) {
  const Json* value = member(object, key, rule);
  // A number that asWholeNumber rejects, such as 8.5, counts as a mismatch too, so the strict rule
  // throws for it.
  return typed<int64_t>(value, value ? asWholeNumber(*value) : std::nullopt, key, rule, "an integer");
}

std::optional<double> JsonFields::number(const Json& object, const std::string& key, Rule rule) {
  const Json* value = member(object, key, rule);
  return typed<double>(value, value && value->is_number() ? std::optional(value->get<double>()) : std::nullopt, key,
                       rule, "a number");
}

std::optional<float> JsonFields::float32(const Json& object, const std::string& key, Rule rule) {
  // A strict mismatch has already thrown inside number(), so an empty result here means absent.
  const auto value = number(object, key, rule);
  if (!value) return std::nullopt;
  return static_cast<float>(*value);
}

std::optional<uint64_t> JsonFields::wrappedUnsigned(const Json& object, const std::string& key, Rule rule) {
  const Json* value = member(object, key, rule);
  return typed<uint64_t>(value, value ? asWrappedUnsigned(*value) : std::nullopt, key, rule, "a number");
}

}  // namespace platform
