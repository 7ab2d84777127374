#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Flux2Core/Training/LoRAEvaluator.h"

namespace flux2 {

struct LoRATrainingSetup {
  platform::RgbImage referenceImage;
  std::filesystem::path referenceImagePath;
  std::string validationPrompt;
  LoRAContext context;
  LoRAEvaluation evaluation;
  LoRARecommendation recommendation;
};

// Everything needed to configure a run steered by the vision-language model, from one reference
// image: its evaluation and a validation prompt describing it.
class LoRATrainingSetup_API {
 public:
  using Progress = LoRAEvaluator::Progress;

  // Throws Flux2Error::invalidConfiguration for a file that does not decode, before anything else.
  LoRATrainingSetup createEvaluatedTrainingConfig(const std::string& referenceImagePath, const LoRAContext& context,
                                                  Flux2Model model, const std::string& triggerWord,
                                                  const Flux2QuantizationConfig& quantization, uint64_t seed,
                                                  const std::optional<std::string>& hfToken = std::nullopt,
                                                  const Progress& onProgress = nullptr);
  // "<trigger word>, <description>"; the model must be loaded already (modelNotLoaded otherwise),
  // and is neither loaded nor unloaded here.
  std::string describeReferenceForValidation(const platform::RgbImage& image, const std::string& triggerWord);
  std::string describeReferenceForValidation(const std::string& path, const std::string& triggerWord);
};

}  // namespace flux2
