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

// The family whose converted model a folder holds, by its layout: "whisper" (AudioEncoder.mlmodelc
// and TextDecoder.mlmodelc), "parakeet" (encoder.mlmodelc and joint.mlmodelc) or "qwen3-tts"
// (talker/ and tokenizer/); none for any other path.
std::optional<std::string> convertedFamily(const std::filesystem::path& dir);

}  // namespace svaudio
