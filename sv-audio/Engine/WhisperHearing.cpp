/*
 * Runs recognition on a Whisper model loaded once at construction: samples go in as 16 kHz audio,
 * and the recognised text passes through cutLoop on its way out.
 */
#include "sv-audio/Engine/WhisperHearing.h"

#include "sv-audio/Engine/CutLoop.h"

namespace svaudio {
namespace {

// A path that ends in a slash has an empty filename, so "/models/whisper/" falls back to its
// parent path and gives "whisper", just as "/models/whisper" does.
std::string modelIdOf(const std::filesystem::path& dir) {
  const std::filesystem::path name = dir.filename();
  return (name.empty() ? dir.parent_path().filename() : name).string();
}

}  // namespace

WhisperHearing::WhisperHearing(const std::filesystem::path& dir)
    : model_(whisper::WhisperASRModel::fromPretrained(modelIdOf(dir), dir, true)) {}

Heard WhisperHearing::hear(const std::vector<float>& samples, const std::optional<std::string>& lang) {
  const audio::TranscriptionResult r = model_->transcribeWithLanguageAsync(samples, 16000, lang);
  // The language the model reports wins over the one asked for; with neither, the field stays
  // empty.
  return {cutLoop(r.text), r.language ? r.language : lang};
}

std::vector<std::string> WhisperHearing::languages() const {
  std::vector<std::string> codes;
  for (const auto& [code, token] : model_->runtime().generationConfig().languageTokensByCode) codes.push_back(code);
  return codes;
}

}  // namespace svaudio
