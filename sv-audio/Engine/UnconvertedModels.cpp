#include "sv-audio/Engine/UnconvertedModels.h"

#include <nlohmann/json.hpp>

#include "Platform/Files/InputFile.h"

namespace svaudio {
namespace fs = std::filesystem;
namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string advice(const std::string& what, const std::string& converter, const fs::path& input,
                   const std::string& family) {
  return what + ", not a converted model: " + converter + " " + input.string() +
         " OUTPUT_FOLDER writes one, to be named as the \"dir\" of a \"" + family + "\" entry";
}

// The released configurations: Whisper's sizes at the top level, Qwen3-TTS's under talker_config.
std::optional<std::string> releasedConfiguration(const fs::path& dir) {
  const auto text = platform::files::InputFile::tryReadText(dir / "config.json");
  if (!text) return std::nullopt;
  const nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (!config.is_object()) return std::nullopt;
  if (config.contains("talker_config") && !present(dir / "talker"))
    return advice(dir.string() + " is a Qwen3-TTS model folder as downloaded", "qwen3-tts-convert", dir, "qwen3-tts");
  if (config.contains("num_mel_bins") && !present(dir / "AudioEncoder.mlmodelc"))
    return advice(dir.string() + " is a Whisper checkpoint folder as downloaded", "whisper-convert", dir, "whisper");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unconvertedModel(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_regular_file(dir, ec))
    return dir.string().ends_with(".nemo") ? std::optional(advice(dir.string() + " is a Parakeet .nemo checkpoint",
                                                                  "parakeet-convert", dir, "parakeet"))
                                           : std::nullopt;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  if (!present(dir / "encoder.mlmodelc"))
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& file = it->path();
      std::error_code typeError;
      if (file.filename().string().ends_with(".nemo") && it->is_regular_file(typeError))
        return advice(dir.string() + " holds the Parakeet checkpoint " + file.filename().string(), "parakeet-convert",
                      file, "parakeet");
    }
  return releasedConfiguration(dir);
}

std::optional<std::string> convertedFamily(const fs::path& dir) {
  const auto folder = [&](const char* name) {
    std::error_code ec;
    return fs::is_directory(dir / name, ec);
  };
  if (folder("AudioEncoder.mlmodelc") && folder("TextDecoder.mlmodelc")) return "whisper";
  if (folder("encoder.mlmodelc") && folder("joint.mlmodelc")) return "parakeet";
  if (folder("talker") && folder("tokenizer")) return "qwen3-tts";
  return std::nullopt;
}

}  // namespace svaudio
