/*
 * Reads typed values out of JSON and reports failures as DecodingError cases that name the key.
 * Text enters through readFile or parse; the decode and require functions then pick single keys
 * from the resulting object. The require functions first check that the key is present and not
 * null, then mostly reuse the decode functions or the single-value conversions. Type and size
 * checks shared with the platform layer have their errors translated on the way out. The float
 * formatters are independent of the reading side.
 */
#include "FluxTextEncoders/Utils/JsonDecoding.h"

#include "Platform/Files/InputFile.h"
#include "Platform/Json/ConfigSize.h"
#include "Platform/Json/JsonFields.h"

#include <charconv>

namespace fluxtext::json {

namespace {

using platform::JsonFields;
constexpr auto strict = JsonFields::Rule::strict;

// The shared strict read, its mismatch reported as this module's error.
template <typename Read>
auto decoded(const std::string& key, Read read) {
  try {
    return read();
  } catch (const platform::JsonError& error) {
    // Only a type mismatch is translated; another kind of JsonError leaves unchanged, because a
    // bare throw passes on the original exception.
    if (error.kind() != platform::JsonError::Kind::typeMismatch) throw;
    throw DecodingError::typeMismatch(key, error.what());
  }
}

// Being noreturn lets toInt end with this call and lets the list readers go on without a further
// check.
[[noreturn]] void mismatch(const std::string& key, const char* expected) {
  throw DecodingError::typeMismatch(key, "Type mismatch for key \"" + key + "\": expected " + expected);
}

// The pointer refers into `object`; callers take a null pointer as "no value".
const Json* present(const Json& object, const std::string& key) { return JsonFields::member(object, key, strict); }

// Tells absent from null: for key "a", {} gives keyNotFound and {"a": null} gives valueNotFound. A
// value that is not an object has no members to find, so it ends as keyNotFound too. The returned
// reference lives inside `object`.
const Json& required(const Json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end()) throw DecodingError::keyNotFound(key, "Missing key \"" + key + "\"");
  if (it->is_null()) throw DecodingError::valueNotFound(key, "Null value for key \"" + key + "\"");
  return *it;
}

// "7" becomes "7.0", while "0.5" and "1e+20" stay as they are. The 'n' in the search set catches
// both "inf" and "nan".
std::string withPoint(std::string text) {
  // Keep exponent and non-finite forms as they are; otherwise ensure a fractional digit.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Empty text is a parse error as well, so it also ends as dataCorrupted.
Json parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw DecodingError::dataCorrupted("", std::string("The data is not valid JSON: ") + e.what());
  }
}

// The path is named only when the file cannot be read; malformed contents fail in parse, whose
// error does not carry the path.
Json readFile(const std::string& path) {
  const auto contents = platform::files::InputFile::tryReadText(path);
  if (!contents) throw DecodingError::unreadableFile(path, "Cannot read file: " + path);
  return parse(*contents);
}

// Returns its own argument so that the check can stand inside an expression; the value must
// outlive the reference.
const Json& requireObject(const Json& value, const std::string& what) {
  if (!value.is_object())
    throw DecodingError::dataCorrupted(
        what, what.empty() ? "Expected a JSON object" : "Expected a JSON object for \"" + what + "\"");
  return value;
}

int64_t toInt(const Json& value, const std::string& key) {
  // 5.0 is accepted as 5; 5.5 or out-of-range values are not integers.
  if (auto whole = JsonFields::asWholeNumber(value)) return *whole;
  mismatch(key, "an integer");
}

// JSON integers count as numbers, so 3 gives 3.0, but the string "3" is a mismatch.
double toDouble(const Json& value, const std::string& key) {
  if (!value.is_number()) mismatch(key, "a number");
  return value.get<double>();
}

std::optional<int64_t> decodeInt(const Json& object, const std::string& key) {
  // The read has to run inside the lambda: `decoded` can translate only what is thrown within its
  // own try block.
  return decoded(key, [&] { return JsonFields::wholeNumber(object, key, strict); });
}

std::optional<double> decodeDouble(const Json& object, const std::string& key) {
  return decoded(key, [&] { return JsonFields::number(object, key, strict); });
}

std::optional<float> decodeFloat(const Json& object, const std::string& key) {
  return decoded(key, [&] { return JsonFields::float32(object, key, strict); });
}

std::optional<bool> decodeBool(const Json& object, const std::string& key) {
  return decoded(key, [&] { return JsonFields::boolean(object, key, strict); });
}

std::optional<std::string> decodeString(const Json& object, const std::string& key) {
  return decoded(key, [&] { return JsonFields::text(object, key, strict); });
}

std::optional<std::vector<int64_t>> decodeIntList(const Json& object, const std::string& key) {
  auto v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) mismatch(key, "an array of integers");
  std::vector<int64_t> out;
  out.reserve(v->size());
  // One bad element fails the whole list, and the error names the list's key, not the index.
  for (const auto& element : *v) out.push_back(toInt(element, key));
  return out;
}

std::optional<std::vector<std::string>> decodeStringList(const Json& object, const std::string& key) {
  auto v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) mismatch(key, "an array of strings");
  std::vector<std::string> out;
  for (const auto& element : *v) {
    // A null element is not skipped; it counts as a wrong type.
    if (!element.is_string()) mismatch(key, "an array of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

// A null pointer passes the type check untouched, so callers must test the result before using it.
const Json* decodeObject(const Json& object, const std::string& key) {
  auto v = present(object, key);
  if (v && !v->is_object()) mismatch(key, "an object");
  return v;
}

int64_t requireInt(const Json& object, const std::string& key) { return toInt(required(object, key), key); }

int64_t boundedSize(const std::string& key, int64_t value, int64_t most, int64_t least) {
  try {
    return platform::ConfigSize::check(key, value, most, least);
  } catch (const platform::JsonError& e) {
    if (e.kind() != platform::JsonError::Kind::sizeOutOfBounds) throw;
    // The key comes from the caught error and not from the parameter, because the bounds check may
    // name a single entry of a list.
    throw DecodingError::invalidValue(e.key(), e.what());
  }
}

const std::vector<int64_t>& boundedSizes(const std::string& key, const std::vector<int64_t>& values, int64_t most,
                                         int64_t least) {
  try {
    return platform::ConfigSize::checkList(key, values, most, least);
  } catch (const platform::JsonError& e) {
    if (e.kind() != platform::JsonError::Kind::sizeOutOfBounds) throw;
    throw DecodingError::invalidValue(e.key(), e.what());
  }
}

float requireFloat(const Json& object, const std::string& key) {
  return static_cast<float>(toDouble(required(object, key), key));
}

double requireDouble(const Json& object, const std::string& key) { return toDouble(required(object, key), key); }

// `required` throws on absent or null and decodeBool throws on a wrong type, so the optional holds
// a value when it is dereferenced. The string, list and object versions below rely on the same
// order of calls.
bool requireBool(const Json& object, const std::string& key) {
  required(object, key);
  return *decodeBool(object, key);
}

std::string requireString(const Json& object, const std::string& key) {
  required(object, key);
  return *decodeString(object, key);
}

std::vector<int64_t> requireIntList(const Json& object, const std::string& key) {
  required(object, key);
  return *decodeIntList(object, key);
}

const Json& requireObjectKey(const Json& object, const std::string& key) {
  required(object, key);
  return *decodeObject(object, key);
}

// The float overload of to_chars matters: 0.1f gives "0.1", whereas widening it to double first
// would give "0.10000000149011612".
std::string formatFloat(float value) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars writes no terminating zero, so the text is cut at result.ptr.
  return withPoint(std::string(buf, result.ptr));
}

// The shortest form of a double takes at most 24 characters, so the 64-byte buffer cannot run out.
std::string formatDouble(double value) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return withPoint(std::string(buf, result.ptr));
}

}  // namespace fluxtext::json
