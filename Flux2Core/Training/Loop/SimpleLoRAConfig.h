#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/Training/Configuration/TrainingEnums.h"

namespace flux2 {

// Every setting of one run of SimpleLoRATrainer. Built from the output folder alone with every
// other setting at its default; callers then assign the settings they change. The interval
// settings (saveEveryNSteps, logEveryNSteps, dopEveryNSteps, gradientAccumulationSteps,
// validationEveryNSteps, learningCurveSmoothingWindow, vlmScoringMaxReferences) must be at
// least 1: the run refuses a configuration where they are not (validate()).
struct SimpleLoRAConfig {
  using Path = std::filesystem::path;

  // How the training step draws timesteps.
  class TimestepSamplingMode {
   public:
    enum Value { uniform, content, style, balanced };
    constexpr TimestepSamplingMode(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }
    // Exact, case-sensitive: "uniform", "content", "style", "balanced".
    static std::optional<TimestepSamplingMode> fromRawValue(const std::string& raw);
    std::string rawValue() const;

   private:
    Value value_;
  };

  // Per-sample weighting of the training loss.
  class LossWeightingMode {
   public:
    enum Value { none, bellShaped };
    constexpr LossWeightingMode(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }
    // "none" or "bellShaped".
    static std::optional<LossWeightingMode> fromRawValue(const std::string& raw);
    std::string rawValue() const;

   private:
    Value value_;
  };

  struct ValidationPromptConfig {
    ValidationPromptConfig(std::string prompt, bool is512, bool is1024, bool applyTrigger, std::optional<uint64_t> seed,
                           std::optional<Path> referenceImage, bool isVLMGenerated)
        : prompt(std::move(prompt)),
          is512(is512),
          is1024(is1024),
          applyTrigger(applyTrigger),
          seed(seed),
          referenceImage(std::move(referenceImage)),
          isVLMGenerated(isVLMGenerated) {}
    std::string prompt;
    bool is512;
    bool is1024;
    bool applyTrigger;
    std::optional<uint64_t> seed;  // absent: validationSeed
    std::optional<Path> referenceImage;
    bool isVLMGenerated;
  };

  explicit SimpleLoRAConfig(Path outputDir) : outputDir(std::move(outputDir)) {}

  int64_t rank = 32;
  float alpha = 32.0f;
  OptimizerType optimizerType = OptimizerType::adamw;
  float learningRate = 0.0001f;
  float weightDecay = 0.0001f;
  float adamBeta1 = 0.9f;
  float adamBeta2 = 0.999f;
  float adamEpsilon = 1e-8f;
  int64_t batchSize = 1;
  int64_t maxSteps = 3000;
  TimestepSamplingMode timestepSampling = TimestepSamplingMode::balanced;
  LossWeightingMode lossWeighting = LossWeightingMode::bellShaped;
  bool dopEnabled = true;
  float dopMultiplier = 1.0f;
  std::string dopPreservationClass = "person";
  std::optional<std::string> triggerWord;
  int64_t dopEveryNSteps = 1;
  int64_t gradientAccumulationSteps = 1;
  float controlDropout = 0.0f;
  bool gradientCheckpointing = false;
  bool compileTraining = false;
  int64_t saveEveryNSteps = 250;
  int64_t logEveryNSteps = 1;
  bool generateLearningCurve = true;
  int64_t learningCurveSmoothingWindow = 20;
  Path outputDir;
  std::vector<ValidationPromptConfig> validationPrompts;
  int64_t validationEveryNSteps = 250;
  uint64_t validationSeed = 42;  // also the seed of the run's sample, timestep and noise draws
  int64_t validationSteps = 4;
  bool vlmScoringEnabled = false;
  float vlmScoringSceneWeight = 0.5f;
  std::optional<Path> vlmScoringDatasetPath;
  std::vector<Path> vlmScoringReferenceImages;
  int64_t vlmScoringMaxReferences = 3;
  bool vlmScoringCompareToBaseline = true;
  bool vlmScoringBestCheckpoint = true;
  bool vlmScoringEarlyStopping = false;
  int64_t vlmScoringPatience = 3;
  float vlmScoringMinDelta = 3.0f;
  float vlmScoringDegradationThreshold = 15.0f;

  // Throws Flux2Error::invalidConfiguration naming the first interval setting below 1, a rank
  // below 1 or a negative patience.
  void validate() const;
};

}  // namespace flux2
