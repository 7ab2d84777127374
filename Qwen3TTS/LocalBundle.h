#pragma once
// Checks of a local model bundle before anything is read, and the resolution of its config.json into
// a complete configuration.

#include <filesystem>
#include <memory>
#include <optional>

#include "Qwen3TTS/Qwen3TTSConfig.h"

namespace audio {
class Qwen3Tokenizer;
}

namespace qwen3tts {

struct LocalBundle {
  // Both folders exist, the model folder holds config.json, vocab.json and merges.txt as regular
  // files, and both hold a complete safetensors checkpoint. Throws the first failing check's
  // loading case of TTSError.
  static void validateLocalBundle(const std::filesystem::path& modelDirectory,
                                  const std::filesystem::path& tokenizerDirectory);
  static void validateDirectory(const std::filesystem::path& location);
  static void validateRegularFile(const std::filesystem::path& location);
  static void validateWeights(const std::filesystem::path& folder);

  // The bundle's config.json laid over the built-in defaults of its size and bit width (from its
  // "quantization" block, else "quantization_config", else unquantized). Throws
  // Qwen3TTSLoadingError::invalidConfiguration.
  static Qwen3TTSConfig resolveLocalConfiguration(const std::filesystem::path& configFile,
                                                  const std::optional<Qwen3TTSConfig>& fallback);

  // The talker's tokenizer: the model folder's vocab.json with the added tokens and merges beside
  // it. Throws what the tokenizer's reader throws, and Qwen3TTSLoadingError::invalidConfiguration
  // naming merges.txt when it holds no merges.
  static std::shared_ptr<audio::Qwen3Tokenizer> loadTokenizer(const std::filesystem::path& modelDirectory);
};

}  // namespace qwen3tts
