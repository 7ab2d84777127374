#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Training/Configuration/TrainingEnums.h"

namespace flux2 {

// Everything that describes one LoRA training run on a FLUX.2 model. A plain value: the fields
// are listed in the order the brace constructor takes them, and none has a default of its own
// (the presets fill every field). Its file form is one JSON object whose keys are the field names.
struct LoRATrainingConfig {
  using Path = std::filesystem::path;

  // One validation prompt with its options; JSON keys in snake case.
  struct ValidationPromptConfig {
    std::string prompt;
    bool is512 = true;
    bool is1024 = false;
    bool applyTrigger = true;
    std::optional<uint64_t> seed;
    std::optional<Path> referenceImage;
    bool isVLMGenerated = false;

    bool operator==(const ValidationPromptConfig&) const = default;
  };

  // Data
  Path datasetPath;
  std::optional<Path> validationDatasetPath;
  std::string captionExtension;
  std::optional<std::string> triggerWord;
  int64_t imageSize;
  bool enableBucketing;
  std::vector<int64_t> bucketResolutions;
  bool shuffleDataset;
  float captionDropoutRate;
  std::optional<Path> controlPath;
  float controlDropout;
  // Adapter
  int64_t rank;
  float alpha;
  float dropout;
  LoRATargetLayers targetLayers;
  // Optimisation
  float learningRate;
  int64_t batchSize;
  int64_t epochs;
  std::optional<int64_t> maxSteps;
  int64_t warmupSteps;
  LRSchedulerType lrScheduler;
  OptimizerType optimizerType;
  float weightDecay;
  float adamBeta1;
  float adamBeta2;
  float adamEpsilon;
  float maxGradNorm;
  int64_t gradientAccumulationSteps;
  TimestepSampling timestepSampling;
  float logitNormalMean;
  float logitNormalStd;
  float fluxShiftValue;
  LossWeighting lossWeighting;
  // Output preservation
  bool diffOutputPreservation;
  std::optional<std::string> diffOutputPreservationClass;
  float diffOutputPreservationMultiplier;
  int64_t diffOutputPreservationEveryNSteps;
  // Memory
  TrainingQuantization quantization;
  bool gradientCheckpointing;
  bool cacheLatents;
  bool cacheTextEmbeddings;
  bool cpuOffloadTextEncoder;
  bool compileTraining;
  bool mixedPrecision;
  // Output
  Path outputPath;
  int64_t saveEveryNSteps;
  int64_t keepOnlyLastNCheckpoints;
  bool generateLearningCurve;
  int64_t learningCurveSmoothingWindow;
  // Validation
  std::optional<std::string> validationPrompt;
  std::vector<ValidationPromptConfig> validationPrompts;
  int64_t validationEveryNSteps;
  int64_t numValidationImages;
  std::optional<uint64_t> validationSeed;
  int64_t validationWidth;
  int64_t validationHeight;
  int64_t validationSteps;
  int64_t logEveryNSteps;
  int64_t evalEveryNSteps;
  bool verbose;
  // Early stopping and averaging
  bool enableEarlyStopping;
  int64_t earlyStoppingPatience;
  float earlyStoppingMinDelta;
  bool earlyStoppingOnOverfit;
  float earlyStoppingMaxValGap;
  int64_t earlyStoppingGapPatience;
  bool earlyStoppingOnValStagnation;
  float earlyStoppingMinValImprovement;
  int64_t earlyStoppingValStagnationPatience;
  bool useEMA;
  float emaDecay;
  // Scoring by a vision-language model
  bool vlmScoringEnabled;
  float vlmScoringSceneWeight;
  std::vector<Path> vlmScoringReferenceImages;
  int64_t vlmScoringMaxReferences;
  bool vlmScoringCompareToBaseline;
  bool vlmScoringBestCheckpoint;
  bool vlmScoringEarlyStopping;
  int64_t vlmScoringPatience;
  float vlmScoringMinDelta;
  float vlmScoringDegradationThreshold;
  // Resumption
  std::optional<Path> resumeFromCheckpoint;

  bool operator==(const LoRATrainingConfig&) const = default;

  // Derived values.
  bool isImageToImage() const { return controlPath.has_value(); }
  float scale() const { return alpha / float(rank); }
  int64_t effectiveBatchSize() const { return batchSize * gradientAccumulationSteps; }

  // The JSON form. toJson throws Flux2Error (trainingFileFailed) for a non-finite float; fromJson
  // throws it for a missing required key, a value of the wrong type, an unknown enumeration value
  // or a text that is not a file URL. Keys the record does not know are ignored.
  nlohmann::json toJson() const;
  static LoRATrainingConfig fromJson(const nlohmann::json& json);
  // Written through a temporary file and a rename; nothing is written when encoding fails.
  void save(const Path& file) const;
  static LoRATrainingConfig load(const Path& file);

  // Ready-made runs for machines with about 8, 16 and 32 GB.
  static LoRATrainingConfig minimal8GB(const Path& datasetPath, const Path& outputPath,
                                       std::optional<std::string> triggerWord = std::nullopt);
  static LoRATrainingConfig balanced16GB(const Path& datasetPath, const Path& outputPath,
                                         std::optional<std::string> triggerWord = std::nullopt);
  static LoRATrainingConfig quality32GB(const Path& datasetPath, const Path& outputPath,
                                        std::optional<std::string> triggerWord = std::nullopt);

  // Checks the settings in a fixed order and throws LoRATrainingConfigError for the first that
  // fails; then creates the output folder (with its parents) when nothing is there, throwing the
  // file system's error if that fails.
  void validate() const;
  // Memory a run needs on the model, in GB, from the base model's size at the training
  // precision, the adapter and its optimiser state, the activations, and the uncached encoders.
  float estimateMemoryGB(Flux2Model model) const;
  bool canFitInMemory(Flux2Model model, int64_t availableGB) const;
  // What to change when the run does not fit, in order; empty when it fits.
  std::vector<std::string> suggestAdjustments(Flux2Model model, int64_t availableGB) const;
};

}  // namespace flux2
