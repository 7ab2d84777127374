#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "sv-audio/Engine/Hearing.h"

namespace svaudio {

// A recogniser behind the engine's recognition interface, loaded offline from the configured
// folder (the folder's last component its model id): it hears up to 30 s at a time through the
// family's own call and takes the languages its model lists. Loading fails with the recogniser's
// own error.
class RecogniserHearing : public Hearing {
 public:
  using Hear = std::function<Heard(const std::vector<float>& samples, const std::optional<std::string>& lang)>;

  // Parakeet, warmed up: hands back the language it was given (the recogniser detects none); a
  // vocabulary with language tags (<|de|>) takes those codes.
  static std::shared_ptr<Hearing> parakeet(const std::filesystem::path& dir);
  // Whisper: cuts runaway repetitions and hands back the language it detected (or the one it was
  // given); takes those of the model's generation_config.json. A failing window fails the request
  // instead of passing for silence.
  static std::shared_ptr<Hearing> whisper(const std::filesystem::path& dir);

  RecogniserHearing(Hear hear, std::vector<std::string> languages)
      : hear_(std::move(hear)), languages_(std::move(languages)) {}
  Heard hear(const std::vector<float>& samples, const std::optional<std::string>& lang) override {
    return hear_(samples, lang);
  }
  double window() const override { return 30.0; }
  std::vector<std::string> languages() const override { return languages_; }

 private:
  Hear hear_;
  std::vector<std::string> languages_;
};

}  // namespace svaudio
