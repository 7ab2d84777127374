#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Configuration/Quantization.h"
#include "Platform/Image/RgbImage.h"

namespace flux2 {

struct LoRAContext {
  std::string name;
  std::string description;
};

// Training settings chosen from how far the base model is from the reference.
struct LoRARecommendation {
  int64_t steps = 0;
  int64_t rank = 0;
  float alpha = 0;
  float learningRate = 0.0001f;
  int64_t warmupSteps = 0;
  std::string timestepSampling;  // "content", "style" or "balanced"
  std::string lossWeighting;     // "bell_shaped"
  std::string targetLayers;      // "all" or "attention"
  bool useDOP = false;
  std::optional<std::string> dopClass;
  bool useGradientCheckpointing = false;
  std::string summary;

  // A YAML training configuration text, without a final line feed.
  std::string toYAML(Flux2Model model, const std::string& triggerWord, const std::string& datasetPath) const;
  // The same with checkpoints, the validation prompt and scoring against the reference image.
  std::string toYAMLWithVLMScoring(Flux2Model model, const std::string& triggerWord, const std::string& datasetPath,
                                   const std::string& validationPrompt, const std::string& referenceImagePath,
                                   int64_t checkpointEvery) const;
};

struct LoRAEvaluation {
  platform::RgbImage referenceImage;
  LoRAContext context;
  std::string prompt;
  std::string triggerWord;
  bool dopRecommended = false;
  std::optional<std::string> dopClass;
  platform::RgbImage baselineImage;
  int64_t sceneScore = -1;
  int64_t styleScore = -1;
  std::string sceneReason;
  std::string styleReason;
  LoRARecommendation recommendation;
};

// Judges before training how hard a LoRA must train: the active vision-language model describes
// the reference, suggests a trigger word and a preservation class, the base model renders the
// description, and the model scores the rendering against the reference in content and style.
class LoRAEvaluator {
 public:
  using Progress = std::function<void(const std::string&)>;

  struct ContextAnalysis {
    std::string triggerWord = "sks";
    bool dopRecommended = false;
    std::optional<std::string> dopClass;
  };

  LoRAEvaluation evaluate(const platform::RgbImage& referenceImage, const LoRAContext& context, Flux2Model model,
                          const Flux2QuantizationConfig& quantization, uint64_t seed, int64_t width, int64_t height,
                          const std::optional<std::string>& hfToken = std::nullopt,
                          const Progress& onProgress = nullptr);

  // Exposed for tests.
  static std::string contextRequest(const LoRAContext& context);
  static std::string scoringSystemPrompt(const LoRAContext& context);
  // The JSON object between the first "{" and the last "}"; the defaults for anything unusable.
  static ContextAnalysis parseContextAnalysis(const std::string& reply);
  static LoRARecommendation computeRecommendation(int64_t sceneScore, int64_t styleScore, Flux2Model model,
                                                  bool dopRecommended, const std::optional<std::string>& dopClass);
};

}  // namespace flux2
