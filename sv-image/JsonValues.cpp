/*
 * Reads one key of a JSON value as a C++ type. The readers share one lookup, test the stored kind
 * and only then convert, because the library's get throws on a kind it cannot convert. Numbers
 * need more care: the parser stores them as signed, unsigned or floating point, and each form has
 * its own range to respect.
 */
#include "sv-image/JsonValues.h"

#include <cmath>

namespace svimage {
namespace {

// The pointer refers into the object, so it holds only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> JsonValues::text(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> JsonValues::boolean(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<int64_t> JsonValues::wholeNumber(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  // is_number_integer is true of unsigned values as well, so they are kept out here and get the
  // range test below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const uint64_t number = value->get<uint64_t>();
    // 9223372036854775808 is one past the signed maximum and would turn negative in the cast.
    if (number > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value->is_number_float()) {
    // 8.0 passes and gives 8, while 8.5 differs from its truncation and reads as absent.
    const double number = value->get<double>();
    // -2^63 is exact as a double; 2^63 is the first value beyond the range.
    if (number != std::trunc(number) || number < -9223372036854775808.0 || number >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(number);
  }
  return std::nullopt;
}

std::optional<float> JsonValues::float32(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return static_cast<float>(value->get<double>());
}

std::optional<uint64_t> JsonValues::wrappedUnsigned(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Integers skip the path through double, which would round large seeds above 2^53.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) return static_cast<uint64_t>(value->get<int64_t>());
  const double number = std::trunc(value->get<double>());
  // Within the signed range the two's-complement cast wraps exactly; beyond it every double is
  // a multiple of 2048, so reducing modulo 2^64 in floating point is exact too. (Converting an
  // out-of-range double directly is undefined.)
  if (number >= -9223372036854775808.0 && number < 9223372036854775808.0)
    return static_cast<uint64_t>(static_cast<int64_t>(number));
  constexpr double twoTo64 = 18446744073709551616.0;
  double reduced = std::fmod(number, twoTo64);
  // fmod keeps the sign of its dividend, so -2^63 - 2048 stays negative and becomes 2^63 - 2048
  // here.
  if (reduced < 0) reduced += twoTo64;
  return static_cast<uint64_t>(reduced);
}

}  // namespace svimage
