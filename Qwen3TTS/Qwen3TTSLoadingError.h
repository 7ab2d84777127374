#pragma once
// Failures of loading a local model bundle, each with its fixed message.

#include <filesystem>
#include <string>

#include "Qwen3TTS/TTSError.h"

namespace qwen3tts {

// Each makes a TTSError of its kind (isLoadingFailure()).
struct Qwen3TTSLoadingError {
  // `location` is a text that names something other than a local file (a web address).
  static TTSError nonFileURL(const std::string& location);
  static TTSError directoryNotFound(const std::filesystem::path& path);
  static TTSError pathIsNotDirectory(const std::filesystem::path& path);
  static TTSError requiredFileUnavailable(const std::filesystem::path& path);
  static TTSError weightsUnavailable(const std::filesystem::path& path);
  static TTSError invalidConfiguration(const std::filesystem::path& path, const std::string& reason);
  static TTSError invalidWiredMemoryFraction(double fraction);
};

// The shortest decimal text that reads back to the same double ("0.0", "1.5", "inf", "nan").
std::string shortestDecimal(double value);

}  // namespace qwen3tts
