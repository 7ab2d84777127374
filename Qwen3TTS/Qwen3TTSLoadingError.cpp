/*
 * Builds the errors for a failed local load. Each factory pairs a kind with a finished message and
 * also stores the location, reason or fraction in its own field, so callers need not parse the
 * text. The number formatter supplies the rejected fraction's text.
 */
#include "Qwen3TTS/Qwen3TTSLoadingError.h"

#include <charconv>
#include <cmath>

namespace qwen3tts {

std::string shortestDecimal(double value) {
  // NaN and infinity are answered first, because the suffix test below would turn them into
  // "nan.0" and "inf.0".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back exactly; 64 characters
  // are ample for a double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // Whole numbers get a decimal part: "2" becomes "2.0", while "1e+30" stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

TTSError Qwen3TTSLoadingError::nonFileURL(const std::string& location) {
  return {TTSError::Kind::nonFileURL, "Qwen3-TTS local loading requires a file URL, got: " + location, location};
}

TTSError Qwen3TTSLoadingError::directoryNotFound(const std::filesystem::path& path) {
  return {TTSError::Kind::directoryNotFound, "Required Qwen3-TTS directory does not exist: " + path.string(),
          path.string()};
}

TTSError Qwen3TTSLoadingError::pathIsNotDirectory(const std::filesystem::path& path) {
  return {TTSError::Kind::pathIsNotDirectory, "Required Qwen3-TTS path is not a directory: " + path.string(),
          path.string()};
}

TTSError Qwen3TTSLoadingError::requiredFileUnavailable(const std::filesystem::path& path) {
  return {TTSError::Kind::requiredFileUnavailable,
          "Required Qwen3-TTS file is missing or is not a regular file: " + path.string(), path.string()};
}

TTSError Qwen3TTSLoadingError::weightsUnavailable(const std::filesystem::path& path) {
  return {TTSError::Kind::weightsUnavailable, "No complete Qwen3-TTS safetensors checkpoint found in: " + path.string(),
          path.string()};
}

TTSError Qwen3TTSLoadingError::invalidConfiguration(const std::filesystem::path& path, const std::string& reason) {
  return {TTSError::Kind::invalidConfiguration, "Invalid Qwen3-TTS configuration at " + path.string() + ": " + reason,
          path.string(), reason};
}

// The two empty braces leave the path and reason blank so that the number lands in the fraction
// field.
TTSError Qwen3TTSLoadingError::invalidWiredMemoryFraction(double fraction) {
  return {TTSError::Kind::invalidWiredMemoryFraction,
          "Qwen3-TTS wired-memory fraction must be finite and in (0, 1], got: " + shortestDecimal(fraction),
          {},
          {},
          fraction};
}

}  // namespace qwen3tts
