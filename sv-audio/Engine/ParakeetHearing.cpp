#include "sv-audio/Engine/ParakeetHearing.h"

namespace svaudio {
namespace {

// The folder's last component, also when the configured path ends with a separator.
std::string modelIdOf(const std::filesystem::path& dir) {
  const std::filesystem::path name = dir.filename();
  return (name.empty() ? dir.parent_path().filename() : name).string();
}

}  // namespace

ParakeetHearing::ParakeetHearing(const std::filesystem::path& dir)
    : model_(parakeet::ParakeetASRModel::fromPretrained(modelIdOf(dir), dir, true)) {
  model_->warmUp();
}

Heard ParakeetHearing::hear(const std::vector<float>& samples, const std::optional<std::string>& lang) {
  return {model_->transcribeAudio(samples, 16000, lang), lang};
}

std::vector<std::string> ParakeetHearing::languages() const {
  std::vector<std::string> codes;
  // A request's language is cut to two letters, so three-letter tags (<|deu|>) never match one.
  for (const auto& [code, id] : model_->vocabulary().languageTagIds())
    if (code.size() == 2) codes.push_back(code);
  return codes;
}

}  // namespace svaudio
