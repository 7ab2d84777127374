/*
 * Supplies the three ready-made configurations, checks a configuration before a run, and estimates
 * its memory. The presets share one full set of values and differ only in the few held by
 * PresetSize. The estimate adds a table figure for the base model to terms computed from the
 * settings; canFitInMemory compares that sum with a budget, and suggestAdjustments builds on that
 * answer.
 */
#include <system_error>

#include "Flux2Core/Training/Configuration/LoRATrainingConfig.h"
#include "Flux2Core/Training/Configuration/LoRATrainingConfigError.h"

namespace flux2 {

using C = LoRATrainingConfig;

namespace {

// What the three presets differ in.
struct PresetSize {
  // Side of a square in pixels; the memory estimate squares it. The presets fill this struct by
  // position, so the order of its members matters.
  int64_t imageSize;
  int64_t rank;
  // Equal to the rank in each preset, which makes scale() come out as 1.
  float alpha;
  LoRATargetLayers targetLayers;
  int64_t batchSize;
  int64_t gradientAccumulationSteps;
  TrainingQuantization quantization;
};

// Holds the values common to the presets; a change here reaches all three, and also the starting
// values used by fromJson.
C preset(const C::Path& datasetPath, const C::Path& outputPath, std::optional<std::string> triggerWord,
         const PresetSize& size) {
  // Designated initialisers must follow the declaration order of the struct. A number or flag left
  // out would still compile and silently become 0 or false, so a new field needs a line here.
  return C{
      .datasetPath = datasetPath,
      .validationDatasetPath = std::nullopt,
      .captionExtension = "txt",
      .triggerWord = std::move(triggerWord),
      .imageSize = size.imageSize,
      .enableBucketing = false,
      .bucketResolutions = {512, 768, 1024},
      .shuffleDataset = true,
      .captionDropoutRate = 0.0f,
      .controlPath = std::nullopt,
      .controlDropout = 0.0f,
      .rank = size.rank,
      .alpha = size.alpha,
      .dropout = 0.0f,
      .targetLayers = size.targetLayers,
      .learningRate = 0.0001f,
      .batchSize = size.batchSize,
      .epochs = 10,
      .maxSteps = std::nullopt,
      .warmupSteps = 100,
      .lrScheduler = LRSchedulerType::cosine,
      .optimizerType = OptimizerType::adamw,
      .weightDecay = 0.01f,
      .adamBeta1 = 0.9f,
      .adamBeta2 = 0.999f,
      .adamEpsilon = 1e-8f,
      .maxGradNorm = 1.0f,
      .gradientAccumulationSteps = size.gradientAccumulationSteps,
      .timestepSampling = TimestepSampling::uniform,
      .logitNormalMean = 0.0f,
      .logitNormalStd = 1.0f,
      .fluxShiftValue = 1.0f,
      .lossWeighting = LossWeighting::none,
      .diffOutputPreservation = true,
      .diffOutputPreservationClass = std::nullopt,
      .diffOutputPreservationMultiplier = 1.0f,
      .diffOutputPreservationEveryNSteps = 1,
      .quantization = size.quantization,
      .gradientCheckpointing = true,
      .cacheLatents = true,
      .cacheTextEmbeddings = true,
      .cpuOffloadTextEncoder = false,
      .compileTraining = false,
      .mixedPrecision = true,
      .outputPath = outputPath,
      .saveEveryNSteps = 500,
      .keepOnlyLastNCheckpoints = 0,
      .generateLearningCurve = true,
      .learningCurveSmoothingWindow = 20,
      .validationPrompt = std::nullopt,
      .validationPrompts = {},
      .validationEveryNSteps = 500,
      .numValidationImages = 1,
      .validationSeed = std::nullopt,
      .validationWidth = 768,
      .validationHeight = 768,
      .validationSteps = 4,
      .logEveryNSteps = 10,
      .evalEveryNSteps = 10,
      .verbose = false,
      .enableEarlyStopping = false,
      .earlyStoppingPatience = 5,
      .earlyStoppingMinDelta = 0.01f,
      .earlyStoppingOnOverfit = false,
      .earlyStoppingMaxValGap = 0.5f,
      .earlyStoppingGapPatience = 3,
      .earlyStoppingOnValStagnation = true,
      .earlyStoppingMinValImprovement = 0.1f,
      .earlyStoppingValStagnationPatience = 2,
      .useEMA = true,
      .emaDecay = 0.99f,
      .vlmScoringEnabled = false,
      .vlmScoringSceneWeight = 0.5f,
      .vlmScoringReferenceImages = {},
      .vlmScoringMaxReferences = 3,
      .vlmScoringCompareToBaseline = true,
      .vlmScoringBestCheckpoint = true,
      .vlmScoringEarlyStopping = false,
      .vlmScoringPatience = 3,
      .vlmScoringMinDelta = 3.0f,
      .vlmScoringDegradationThreshold = 15.0f,
      .resumeFromCheckpoint = std::nullopt,
  };
}

// Base model memory in GB at each training precision (bf16, int8, int4, nf4).
float baseMemoryGB(Flux2Model model, TrainingQuantization quantization) {
  // Columns follow the numeric order of TrainingQuantization, which is used as the index below. A
  // new precision needs a column in each row, or the lookup reads past the end.
  static const float dev[] = {30, 18, 13, 13};
  static const float klein4B[] = {10, 6, 4, 4};
  static const float klein9B[] = {15, 10, 6, 6};
  // Both 4B variants share a row, and a model that matches none of the tests gets the 9B figures.
  const float* row = model == Flux2Model::dev                                             ? dev
                     : (model == Flux2Model::klein4B || model == Flux2Model::klein4BBase) ? klein4B
                                                                                          : klein9B;
  return row[TrainingQuantization::Value(quantization)];
}

}  // namespace

// Batch 1 without accumulation. On klein4B the estimate is 4 + 0.016 + 0.032 + 1.3, about 5.35 GB.
C C::minimal8GB(const Path& datasetPath, const Path& outputPath, std::optional<std::string> triggerWord) {
  return preset(datasetPath, outputPath, std::move(triggerWord),
                {512, 8, 8.0f, LoRATargetLayers::attention, 1, 1, TrainingQuantization::nf4});
}

// Accumulating over 2 steps gives an effective batch of 2 while only one image at a time counts
// towards the activations.
C C::balanced16GB(const Path& datasetPath, const Path& outputPath, std::optional<std::string> triggerWord) {
  return preset(datasetPath, outputPath, std::move(triggerWord),
                {512, 16, 16.0f, LoRATargetLayers::attentionOutput, 1, 2, TrainingQuantization::int8});
}

// Batch 2 over 2 accumulation steps is an effective batch of 4. On klein9B the estimate is 15 +
// 0.192 + 10.4, about 25.6 GB.
C C::quality32GB(const Path& datasetPath, const Path& outputPath, std::optional<std::string> triggerWord) {
  return preset(datasetPath, outputPath, std::move(triggerWord),
                {1024, 32, 32.0f, LoRATargetLayers::attentionFFN, 2, 2, TrainingQuantization::bf16});
}

// Creating the output folder comes last, so a refused configuration leaves no new folder behind.
void C::validate() const {
  // With an error code, exists returns false instead of throwing, so a path that cannot be
  // examined is reported as not found. The code itself is not looked at.
  std::error_code ignored;
  if (!std::filesystem::exists(datasetPath, ignored)) throw LoRATrainingConfigError::datasetNotFound(datasetPath);
  if (rank < 1 || rank > 256) throw LoRATrainingConfigError::invalidRank(rank);
  // Written as a negation so that NaN, for which each comparison is false, is refused too; alpha
  // <= 0 would let it through. The learning rate test works the same way.
  if (!(alpha > 0)) throw LoRATrainingConfigError::invalidAlpha(alpha);
  if (!(learningRate > 0 && learningRate < 1)) throw LoRATrainingConfigError::invalidLearningRate(learningRate);
  if (batchSize < 1) throw LoRATrainingConfigError::invalidBatchSize(batchSize);
  if (epochs < 1) throw LoRATrainingConfigError::invalidEpochs(epochs);
  if (imageSize < 256 || imageSize > 2048) throw LoRATrainingConfigError::invalidImageSize(imageSize);
  if (controlPath && !std::filesystem::exists(*controlPath, ignored))
    throw LoRATrainingConfigError::controlPathNotFound(*controlPath);
  if (!std::filesystem::exists(outputPath, ignored)) std::filesystem::create_directories(outputPath);
}

// A sum in GB. Float addition depends on order, so regrouping the terms can change the last digits
// and tip a borderline comparison in canFitInMemory.
float C::estimateMemoryGB(Flux2Model model) const {
  float total = baseMemoryGB(model, quantization);
  // Grows with the rank alone: rank 8 gives 0.016 and rank 32 gives 0.064.
  const float lora = float(2 * rank) * 0.001f;
  total = total + lora;
  // Optimiser state is counted as two further copies of the adapter for AdamW and one otherwise.
  total = total + lora * (optimizerType == OptimizerType::adamw ? 2.0f : 1.0f);
  float activations = float(imageSize * imageSize) * float(batchSize);
  // 262144 is 512 × 512, so one image of that size counts as 1 before the doubling below. At 1024
  // with batch 2 this gives 8, then 16, and 10.4 with checkpointing.
  activations = activations * (1.0f / 262144.0f);
  activations = activations + activations;
  activations = activations * (gradientCheckpointing ? 0.65f : 1.0f);
  total = total + activations;
  total = total + (cacheLatents ? 0.0f : 2.0f);
  total = (cacheTextEmbeddings ? 0.0f : 5.0f) + total;
  return total;
}

// An estimate exactly equal to the budget counts as fitting.
bool C::canFitInMemory(Flux2Model model, int64_t availableGB) const {
  return estimateMemoryGB(model) <= float(availableGB);
}

// Each hint depends on its own setting, not on how much it would save. For quality32GB on dev with
// 32 GB, estimated at about 40.6, five hints result: quantization, batch size, image size, rank
// and target layers. A run that already uses the small settings can get an empty list without
// fitting, so use canFitInMemory to decide that.
std::vector<std::string> C::suggestAdjustments(Flux2Model model, int64_t availableGB) const {
  if (canFitInMemory(model, availableGB)) return {};
  std::vector<std::string> hints;
  if (!gradientCheckpointing) hints.push_back("Enable gradient checkpointing (saves ~30% memory)");
  if (quantization == TrainingQuantization::bf16) hints.push_back("Use int8 or int4 quantization");
  if (quantization == TrainingQuantization::int8) hints.push_back("Use int4 or nf4 quantization");
  if (!cacheLatents) hints.push_back("Enable latent caching (pre-encode with VAE)");
  if (batchSize > 1) hints.push_back("Reduce batch size to 1");
  if (imageSize > 512) hints.push_back("Reduce image size to 512x512");
  if (rank > 16) hints.push_back("Reduce LoRA rank to 16 or 8");
  if (targetLayers.includesFFN()) hints.push_back("Target only attention layers");
  return hints;
}

}  // namespace flux2
