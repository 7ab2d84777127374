/*
 * Builds a recogniser object from either model family. Each factory loads its model, gathers the
 * language codes and wraps the family's transcription call in a lambda, which hear() later runs.
 * The lambda's captured copy of the model handle is the only link from the returned object to its
 * model.
 */
#include "sv-audio/Engine/RecogniserHearing.h"

#include "ParakeetASR/ParakeetASRModel.h"
#include "WhisperASR/WhisperASRModel.h"
#include "sv-audio/Engine/CutLoop.h"

namespace svaudio {
namespace {

// The folder's last component, also when the configured path ends with a separator.
std::string modelIdOf(const std::filesystem::path& dir) {
  // "/m/small/" has an empty filename, so its parent path supplies "small".
  const std::filesystem::path name = dir.filename();
  return (name.empty() ? dir.parent_path().filename() : name).string();
}

}  // namespace

std::shared_ptr<Hearing> RecogniserHearing::parakeet(const std::filesystem::path& dir) {
  auto model = parakeet::ParakeetASRModel::fromPretrained(modelIdOf(dir), dir, true);
  model->warmUp();
  std::vector<std::string> codes;
  // A request's language is cut to two letters, so three-letter tags (<|deu|>) never match one.
  for (const auto& [code, id] : model->vocabulary().languageTagIds())
    if (code.size() == 2) codes.push_back(code);
  return std::make_shared<RecogniserHearing>(
      [model](const std::vector<float>& samples, const std::optional<std::string>& lang) {
        // The samples are declared as 16 kHz and not resampled here, so callers must supply that
        // rate.
        return Heard{model->transcribeAudio(samples, 16000, lang), lang};
      },
      std::move(codes));
}

std::shared_ptr<Hearing> RecogniserHearing::whisper(const std::filesystem::path& dir) {
  auto model = whisper::WhisperASRModel::fromPretrained(modelIdOf(dir), dir, true);
  std::vector<std::string> codes;
  // Codes of any length are kept here, unlike the two-letter filter above.
  for (const auto& [code, token] : model->runtime().generationConfig().languageTokensByCode) codes.push_back(code);
  return std::make_shared<RecogniserHearing>(
      [model](const std::vector<float>& samples, const std::optional<std::string>& lang) {
        const audio::TranscriptionResult r = model->transcribeWithLanguageAsync(samples, 16000, lang);
        // The reported language wins: with "de" given and "en" reported, the result says "en".
        return Heard{cutLoop(r.text), r.language ? r.language : lang};
      },
      std::move(codes));
}

}  // namespace svaudio
