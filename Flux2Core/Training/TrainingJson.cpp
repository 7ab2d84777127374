/*
 * Converts values to and from the JSON used by training files, and reads and writes those files
 * whole. On reading, a caller parses the file, picks a value with required or optional, then
 * passes it to a typed reader that checks its JSON type before converting. On writing, numbers,
 * paths and dates are first turned into JSON-ready forms, then the finished tree is saved in one
 * go. No state is held between calls; the key passed along serves only to name the value in error
 * messages.
 */
#include "Flux2Core/Training/TrainingJson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Flux2Core/Utils/Flux2Error.h"
#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Json/JsonFields.h"

namespace flux2 {

using Json = TrainingJson::Json;

namespace {

// Being noreturn, it lets the readers below end in a call to it without a return value.
[[noreturn]] void mismatch(const std::string& key, const char* expected) {
  throw Flux2Error::trainingFileFailed("Type mismatch for key \"" + key + "\": expected " + expected);
}

// Bytes that stand unescaped in a file URL; the slash is among them so that folder separators
// survive.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/'; }

// Gives −1 for a character that is not a hex digit, which pathFromURL uses to tell an escape from
// a plain percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A float widened directly to double would print its rounding error: 0.1f would become
// 0.10000000149011612. Going through the shortest decimal text "0.1" stores the double that prints
// as 0.1.
template <class T>
Json shortestNumber(T value, const std::string& key) {
  if (!std::isfinite(value))
    throw Flux2Error::trainingFileFailed("Unable to encode the non-finite value " + std::to_string(value) + " of \"" + key +
                            "\" in JSON");
  // The double nearest to the shortest decimal of the value, which the writer prints as that decimal.
  char buffer[64];
  // to_chars writes no terminating zero, so the text is cut at its end pointer before strtod reads
  // it.
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::strtod(std::string(buffer, end).c_str(), nullptr);
}

}  // namespace

Json TrainingJson::floatValue(float value, const std::string& key) { return shortestNumber(value, key); }
Json TrainingJson::doubleValue(double value, const std::string& key) { return shortestNumber(value, key); }

std::string TrainingJson::fileURL(const std::filesystem::path& path) {
  const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
  std::string url = "file://";
  static const char* digits = "0123456789ABCDEF";
  for (unsigned char c : absolute) {
    if (unreserved(c)) {
      url += char(c);
    } else {
      url += '%';
      url += digits[c >> 4];
      url += digits[c & 15];
    }
  }
  return url;
}

std::filesystem::path TrainingJson::pathFromURL(const std::string& text, const std::string& key) {
  if (text.empty()) throw Flux2Error::trainingFileFailed("Invalid URL string for key \"" + key + "\"");
  const size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  if (text.compare(0, scheme, "file") != 0) throw Flux2Error::trainingFileFailed("Not a file URL for key \"" + key + "\": " + text);
  std::string rest = text.substr(scheme + 3);
  // Only the nine letters of the host are dropped; the slash after them begins the absolute path.
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
  if (rest.empty() || rest[0] != '/') throw Flux2Error::trainingFileFailed("Invalid file URL for key \"" + key + "\": " + text);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A percent sign is decoded only when two hex digits follow; otherwise, as in "%zz" or a
    // trailing "%2", it is kept literally.
    if (rest[i] == '%' && i + 2 < rest.size() + 0 && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path += char(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  // A folder URL ends in "/"; the location is the folder itself.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Floors to the whole second, so times before 1970 also move back: 1.5 seconds before the epoch
// becomes 23:59:58, not 23:59:59.
std::string TrainingJson::isoDate(Clock::time_point time) {
  const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// Accepts just the 20-character form that isoDate writes, such as "2024-05-01T12:00:00Z";
// fractions and zone offsets are refused.
TrainingJson::Clock::time_point TrainingJson::parseIsoDate(const std::string& text, const std::string& key) {
  std::tm utc{};
  int consumed = 0;
  // sscanf alone is too lax, since %4d also takes fewer digits. The length and separator positions
  // pin the layout, and consumed stays 0 when the final Z is missing, because %n is then not
  // reached.
  if (text.size() != 20 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                  &utc.tm_min, &utc.tm_sec, &consumed) != 6 ||
      consumed != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      utc.tm_mon < 1 || utc.tm_mon > 12 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 || utc.tm_min > 59 ||
      utc.tm_sec > 60)
    throw Flux2Error::trainingFileFailed("Expected date string to be ISO8601-formatted for key \"" + key + "\": " + text);
  // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where
  // mktime would apply the local zone.
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  return Clock::from_time_t(timegm(&utc));
}

const Json& TrainingJson::required(const Json& object, const std::string& key) {
  const Json* value = optional(object, key);
  if (value == nullptr) throw Flux2Error::trainingFileFailed("No value associated with key \"" + key + "\"");
  return *value;
}

// The pointer refers into the given object, so it is good only while that object lives unchanged.
// The type check comes first because find on a non-object would look like a missing key.
const Json* TrainingJson::optional(const Json& object, const std::string& key) {
  if (!object.is_object()) mismatch(key, "an object around it");
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

int64_t TrainingJson::integer(const Json& value, const std::string& key) {
  if (const auto number = platform::JsonFields::asWholeNumber(value)) return *number;
  mismatch(key, "a whole number");
}

// Takes non-negative integers in either stored form, and floats without a fraction: 3.0 gives 3,
// while 3.5 and −1 throw.
uint64_t TrainingJson::unsignedInteger(const Json& value, const std::string& key) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return uint64_t(value.get<int64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound is 2^64 and is excluded: the largest uint64_t has no exact double, and converting
    // 2^64 itself would overflow.
    if (d == std::trunc(d) && d >= 0 && d < 18446744073709551616.0) return uint64_t(d);
  }
  mismatch(key, "an unsigned whole number");
}

float TrainingJson::float32(const Json& value, const std::string& key) {
  if (!value.is_number()) mismatch(key, "a number");
  return value.get<float>();
}

double TrainingJson::float64(const Json& value, const std::string& key) {
  if (!value.is_number()) mismatch(key, "a number");
  return value.get<double>();
}

bool TrainingJson::boolean(const Json& value, const std::string& key) {
  if (!value.is_boolean()) mismatch(key, "a boolean");
  return value.get<bool>();
}

std::string TrainingJson::text(const Json& value, const std::string& key) {
  if (!value.is_string()) mismatch(key, "a string");
  return value.get<std::string>();
}

const Json& TrainingJson::array(const Json& value, const std::string& key) {
  if (!value.is_array()) mismatch(key, "an array");
  return value;
}

const Json& TrainingJson::object(const Json& value, const std::string& key) {
  if (!value.is_object()) mismatch(key, "an object");
  return value;
}

// The text is produced in full before the file object is made, so a throw from dump happens before
// any writing. commit must come last, once all bytes are written.
void TrainingJson::writeFile(const std::filesystem::path& path, const Json& value) {
  const std::string text = value.dump(2);
  platform::files::AtomicFile file(path.string());
  file.write(text.data(), text.size());
  file.commit();
}

Json TrainingJson::readFile(const std::filesystem::path& path) {
  const auto bytes = platform::files::InputFile::tryReadText(path);
  if (!bytes) throw Flux2Error::trainingFileFailed("The file \"" + path.string() + "\" couldn't be opened.");
  try {
    return Json::parse(*bytes);
  } catch (const Json::parse_error& e) {
    throw Flux2Error::trainingFileFailed("The data in \"" + path.string() + "\" isn't valid JSON: " + e.what());
  }
}

}  // namespace flux2
