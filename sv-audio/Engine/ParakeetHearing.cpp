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

}  // namespace svaudio
