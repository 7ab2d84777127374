#pragma once

#include <filesystem>
#include <memory>

#include "WhisperASR/WhisperASRModel.h"
#include "sv-audio/Engine/Hearing.h"

namespace svaudio {

// The Whisper recogniser behind the engine's recognition interface: loaded offline from the
// configured folder; hears up to 30 s at a time, cuts runaway repetitions, and hands back the
// language it detected (or the one it was given). A failing window fails the request instead of
// passing for silence.
class WhisperHearing : public Hearing {
 public:
  explicit WhisperHearing(const std::filesystem::path& dir);
  Heard hear(const std::vector<float>& samples, const std::optional<std::string>& lang) override;
  double window() const override { return 30.0; }
  // Those of the model's generation_config.json.
  std::vector<std::string> languages() const override;

 private:
  std::shared_ptr<whisper::WhisperASRModel> model_;
};

}  // namespace svaudio
