/*
 * Decides from file and folder names, and at last from the keys of config.json, which speech
 * family a path belongs to and whether it is already converted. The first match wins, so a folder
 * holding both converted networks and a .nemo file counts as converted. The other functions turn
 * the resulting family or SpeechFolder into the names and phrases used in configuration and
 * messages.
 */
#include "AudioCommon/SpeechFolders.h"

#include <nlohmann/json.hpp>

#include "Platform/Files/InputFile.h"

namespace audio {
namespace fs = std::filesystem;
namespace {

bool present(const fs::path& p) {
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return fs::exists(p, ec);
}

bool folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool isNemo(const fs::path& p) {
  std::error_code ec;
  // The name is tested first, so the file system is asked only about .nemo names; a directory with
  // such a name does not count.
  return p.filename().string().ends_with(".nemo") && fs::is_regular_file(p, ec);
}

const char* displayName(SpeechFamily family) {
  switch (family) {
    case SpeechFamily::whisper:
      return "Whisper";
    case SpeechFamily::parakeet:
      return "Parakeet";
    case SpeechFamily::qwen3tts:
      return "Qwen3-TTS";
  }
  return "";
}

}  // namespace

std::optional<SpeechFolder> recogniseSpeechFolder(const fs::path& path) {
  // Must come before the folder test, which would turn a single .nemo file away.
  if (isNemo(path)) return SpeechFolder{SpeechFamily::parakeet, false, path};
  if (!folder(path)) return std::nullopt;
  if (present(path / "AudioEncoder.mlmodelc")) return SpeechFolder{SpeechFamily::whisper, true, {}};
  if (present(path / "encoder.mlmodelc") || present(path / "joint.mlmodelc"))
    return SpeechFolder{SpeechFamily::parakeet, true, {}};
  if (folder(path / "talker") && folder(path / "tokenizer")) return SpeechFolder{SpeechFamily::qwen3tts, true, {}};
  std::error_code ec;
  // Looks at the top level only. A failed increment sets ec and ends the loop, and the search goes
  // on to config.json. With several .nemo files, the first in directory order is taken, and that
  // order is unspecified.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    if (isNemo(it->path())) return SpeechFolder{SpeechFamily::parakeet, false, it->path()};
  const auto text = platform::files::InputFile::tryReadText((path / "config.json").string());
  if (!text) return std::nullopt;
  // The false turns parse exceptions off: broken JSON gives a discarded value, which the is_object
  // test refuses.
  const nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (!config.is_object()) return std::nullopt;
  if (config.contains("talker_config")) return SpeechFolder{SpeechFamily::qwen3tts, false, path};
  if (config.contains("num_mel_bins")) return SpeechFolder{SpeechFamily::whisper, false, path};
  return std::nullopt;
}

const char* familyName(SpeechFamily family) {
  switch (family) {
    case SpeechFamily::whisper:
      return "whisper";
    case SpeechFamily::parakeet:
      return "parakeet";
    case SpeechFamily::qwen3tts:
      return "qwen3-tts";
  }
  return "";
}

const char* familyList(SpeechFamily family) { return family == SpeechFamily::qwen3tts ? "tts" : "stt"; }

const char* converterOf(SpeechFamily family) {
  switch (family) {
    case SpeechFamily::whisper:
      return "whisper-convert";
    case SpeechFamily::parakeet:
      return "parakeet-convert";
    case SpeechFamily::qwen3tts:
      return "qwen3-tts-convert";
  }
  return "";
}

std::string describe(const SpeechFolder& folder, const fs::path& path) {
  if (folder.converted) return std::string("is a converted ") + displayName(folder.family) + " model";
  switch (folder.family) {
    case SpeechFamily::whisper:
      return "is a Whisper checkpoint folder as downloaded";
    case SpeechFamily::parakeet:
      // Relies on recogniseSpeechFolder storing the given path itself for a single file, so pass
      // the same spelling of the path here.
      return folder.download == path ? "is a Parakeet .nemo checkpoint"
                                     : "holds the Parakeet checkpoint " + folder.download.filename().string();
    case SpeechFamily::qwen3tts:
      return "is a Qwen3-TTS model folder as downloaded";
  }
  return "";
}

}  // namespace audio
