#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flux2 {

// The JSON form shared by the training configuration and the training state files: keys sorted,
// pretty-printed, absent optional values left out, file locations as file URLs, dates as UTC
// ISO 8601 texts with whole seconds. Files are written through a temporary file and a rename,
// so a crash mid-write leaves the previous file whole. Every failure (a value JSON cannot hold, a
// missing key, a value of the wrong type, a text that is not a date or a file URL, a file that
// cannot be read or is not JSON) is a Flux2Error of kind trainingFileFailed.
struct TrainingJson {
  using Json = nlohmann::json;
  using Clock = std::chrono::system_clock;

  // Floats as the shortest decimal that reads back to the same value; non-finite values throw.
  static Json floatValue(float value, const std::string& key);
  static Json doubleValue(double value, const std::string& key);
  // "file:///absolute/path" with reserved characters percent-encoded; relative paths are made
  // absolute against the working folder.
  static std::string fileURL(const std::filesystem::path& path);
  // A file URL, or a plain path; other URL schemes and the empty text throw.
  static std::filesystem::path pathFromURL(const std::string& text, const std::string& key);
  static std::string isoDate(Clock::time_point time);
  static Clock::time_point parseIsoDate(const std::string& text, const std::string& key);

  // Readers of one key. Required ones throw when the key is missing or null; optional ones give
  // none then. A value of the wrong type throws in both.
  static const Json& required(const Json& object, const std::string& key);
  static const Json* optional(const Json& object, const std::string& key);
  static int64_t integer(const Json& value, const std::string& key);
  static uint64_t unsignedInteger(const Json& value, const std::string& key);
  static float float32(const Json& value, const std::string& key);
  static double float64(const Json& value, const std::string& key);
  static bool boolean(const Json& value, const std::string& key);
  static std::string text(const Json& value, const std::string& key);
  static const Json& array(const Json& value, const std::string& key);
  static const Json& object(const Json& value, const std::string& key);

  static void writeFile(const std::filesystem::path& path, const Json& value);
  static Json readFile(const std::filesystem::path& path);
};

}  // namespace flux2
