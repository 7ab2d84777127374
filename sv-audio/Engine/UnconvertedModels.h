#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace svaudio {

// What a configured model folder is when it is a download that one of the converters reads rather
// than a model the engine loads: a Whisper checkpoint folder, a Parakeet .nemo file or a folder
// holding one, a Qwen3-TTS model folder as released. The text says so and names the converter and
// the family its output is for; none for any other path. Reads at most one config.json.
std::optional<std::string> unconvertedModel(const std::filesystem::path& dir);

// What a folder configured for `family` is when it holds the converted model of another family:
// "<shown> is a converted Parakeet model: a "parakeet" entry of "stt" takes it, not a "whisper"
// one", `shown` being the folder as the configuration names it; none for any other path.
std::optional<std::string> otherFamilysModel(const std::filesystem::path& dir, const std::string& shown,
                                             const std::string& family);

}  // namespace svaudio
