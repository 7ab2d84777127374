#pragma once
// What a path given to a speech program is, as far as its layout tells: a speech family's
// download as its maker releases it (what that family's converter reads), or the converted model
// folder that sv-audio's family of that name loads. The converters and sv-audio name from it what
// a wrong input is and which program or family takes it.
#include <filesystem>
#include <optional>
#include <string>

namespace audio {

enum class SpeechFamily { whisper, parakeet, qwen3tts };

struct SpeechFolder {
  SpeechFamily family;
  bool converted = false;  // the engine's model folder; else the download
  // The download a converter reads: the path itself, or the .nemo file a Parakeet folder holds.
  std::filesystem::path download;
};

// The layout of `path`, none when it is no speech family's. A converted folder is known by its
// networks (AudioEncoder.mlmodelc; encoder.mlmodelc or joint.mlmodelc; talker/ beside tokenizer/),
// a download by its .nemo file (the path or a file in the folder) or by the sizes its config.json
// holds (Whisper's num_mel_bins, Qwen3-TTS's talker_config). Reads at most one config.json.
std::optional<SpeechFolder> recogniseSpeechFolder(const std::filesystem::path& path);

// The family's name in sv-audio's configuration: "whisper", "parakeet", "qwen3-tts".
const char* familyName(SpeechFamily family);
// The list of sv-audio's configuration the family's entries go in: "stt" or "tts".
const char* familyList(SpeechFamily family);
// "whisper-convert", "parakeet-convert", "qwen3-tts-convert".
const char* converterOf(SpeechFamily family);
// What the folder is, said after its path: "is a Whisper checkpoint folder as downloaded", "holds
// the Parakeet checkpoint <name>.nemo", "is a converted Qwen3-TTS model", …
std::string describe(const SpeechFolder& folder, const std::filesystem::path& path);

}  // namespace audio
