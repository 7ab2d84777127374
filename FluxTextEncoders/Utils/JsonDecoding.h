#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// Why a configuration file could not be decoded: each case makes a FluxEncoderError of its kind
// (decoding()) naming the offending key (or the file's path for unreadableFile; empty when the
// whole value is at fault).
struct DecodingError {
  static FluxEncoderError unreadableFile(std::string path, const std::string& message) {
    return make(FluxEncoderError::Kind::unreadableFile, std::move(path), message);
  }
  static FluxEncoderError dataCorrupted(std::string key, const std::string& message) {
    return make(FluxEncoderError::Kind::dataCorrupted, std::move(key), message);
  }
  static FluxEncoderError keyNotFound(std::string key, const std::string& message) {
    return make(FluxEncoderError::Kind::keyNotFound, std::move(key), message);
  }
  static FluxEncoderError valueNotFound(std::string key, const std::string& message) {
    return make(FluxEncoderError::Kind::valueNotFound, std::move(key), message);
  }
  static FluxEncoderError typeMismatch(std::string key, const std::string& message) {
    return make(FluxEncoderError::Kind::typeMismatch, std::move(key), message);
  }
  static FluxEncoderError invalidValue(std::string key, const std::string& message) {
    return make(FluxEncoderError::Kind::invalidValue, std::move(key), message);
  }

 private:
  static FluxEncoderError make(FluxEncoderError::Kind kind, std::string key, const std::string& message) {
    return {kind, message, FluxEncoderError::Values{std::move(key), {}, {}}};
  }
};

namespace json {

using Json = nlohmann::json;

// Parses JSON text; malformed text is a dataCorrupted error.
Json parse(const std::string& text);
// Reads and parses a whole file; an unreadable file is an unreadableFile error.
Json readFile(const std::string& path);
// Fails with dataCorrupted unless the value is an object.
const Json& requireObject(const Json& value, const std::string& what = "");

// Reading one key of an object. decodeX: absent or null gives no value, a wrong type throws.
// requireX: absent or null throws as well.
std::optional<int64_t> decodeInt(const Json& object, const std::string& key);
std::optional<double> decodeDouble(const Json& object, const std::string& key);
std::optional<float> decodeFloat(const Json& object, const std::string& key);
std::optional<bool> decodeBool(const Json& object, const std::string& key);
std::optional<std::string> decodeString(const Json& object, const std::string& key);
std::optional<std::vector<int64_t>> decodeIntList(const Json& object, const std::string& key);
std::optional<std::vector<std::string>> decodeStringList(const Json& object, const std::string& key);
// A nested object: absent or null gives nullptr.
const Json* decodeObject(const Json& object, const std::string& key);

int64_t requireInt(const Json& object, const std::string& key);
float requireFloat(const Json& object, const std::string& key);
double requireDouble(const Json& object, const std::string& key);
bool requireBool(const Json& object, const std::string& key);
std::string requireString(const Json& object, const std::string& key);
std::vector<int64_t> requireIntList(const Json& object, const std::string& key);
const Json& requireObjectKey(const Json& object, const std::string& key);

// A size a network is built from, within platform::ConfigSize's bounds [least, most] (a list: each
// entry, and at most ConfigSize::kListLength of them); outside them an invalidValue error naming
// the key (an entry as "key[i]").
int64_t boundedSize(const std::string& key, int64_t value, int64_t most, int64_t least = 1);
const std::vector<int64_t>& boundedSizes(const std::string& key, const std::vector<int64_t>& values, int64_t most,
                                         int64_t least = 1);

// Conversions of a single value; `key` only names it in the error.
int64_t toInt(const Json& value, const std::string& key);
double toDouble(const Json& value, const std::string& key);

// Shortest text that reads back as the same float, always with a digit after the point
// (2000 -> "2000.0").
std::string formatFloat(float value);
std::string formatDouble(double value);

}  // namespace json
}  // namespace fluxtext
