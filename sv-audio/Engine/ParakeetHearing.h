#pragma once

#include <filesystem>
#include <memory>

#include "ParakeetASR/ParakeetASRModel.h"
#include "sv-audio/Engine/Hearing.h"

namespace svaudio {

// The Parakeet recogniser behind the engine's recognition interface: loaded offline from the
// configured folder and warmed up; hears up to 30 s at a time and hands back the language it was
// given (the recogniser detects none). A vocabulary with language tags (<|de|>) takes those codes.
class ParakeetHearing : public Hearing {
 public:
  // Fails with the recogniser's loading or warm-up error.
  explicit ParakeetHearing(const std::filesystem::path& dir);
  Heard hear(const std::vector<float>& samples, const std::optional<std::string>& lang) override;
  double window() const override { return 30.0; }
  std::vector<std::string> languages() const override;

  const std::shared_ptr<parakeet::ParakeetASRModel>& model() const { return model_; }

 private:
  std::shared_ptr<parakeet::ParakeetASRModel> model_;
};

}  // namespace svaudio
