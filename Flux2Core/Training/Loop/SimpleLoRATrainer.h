#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Training/Control/TrainingController.h"
#include "Flux2Core/Training/Control/TrainingSession.h"
#include "Flux2Core/Training/Control/TrainingState.h"
#include "Flux2Core/Training/Loop/LearningCurve.h"
#include "Flux2Core/Training/Loop/SimpleLoRAConfig.h"
#include "Flux2Core/Training/Loop/TrainerRecords.h"
#include "Flux2Core/Training/Optimizer/ResumableOptimizer.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/Utils/RuntimeBeacon.h"
#include "Platform/Image/RgbImage.h"
#include "Platform/Serving/CancellationToken.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Transforms.h"

namespace flux2 {

class AutoencoderKLFlux2;
class Flux2Pipeline;
class LoRAInjectedLinear;

// Trains a LoRA adapter for a FLUX.2 transformer from cached latents and caption embeddings:
// flow-matching steps on injected low-rank layers, checkpoints that a later run resumes from
// exactly, validation images, scoring by a vision-language model with best-checkpoint keeping and
// early stop, a learning curve, and the final adapter file that the LoRA loader applies.
//
// Randomness (the sample of a step, its timesteps, noise and control dropout, the LoRA layers'
// initial values) is drawn from keys derived from the training state's seed and the step number,
// so the same seed and data give the same losses, and a run resumed from a checkpoint continues
// as the uninterrupted run would.
// "prompt_<i>" + "_trigger" / "_notrigger" + "_i2i" (with a reference image) + "_<size>x<size>.png".
std::string validationImageName(size_t index, const SimpleLoRAConfig::ValidationPromptConfig& prompt, int64_t size);
// The first image of a PNG or JPEG file; none when it cannot be read or decoded.
std::optional<platform::RgbImage> decodeImageFile(const std::filesystem::path& path);

class SimpleLoRATrainer {
 public:
  using TextEncoderFunction = std::function<tensor::Array(const std::string& text)>;
  using ProgressCallback = std::function<void(int64_t step, int64_t totalSteps, float loss)>;
  struct StepResult {
    float mainLoss = 0;
    std::optional<float> dopLoss;
  };

  SimpleLoRATrainer(SimpleLoRAConfig config, Flux2Model modelType,
                    std::shared_ptr<TrainingController> controller = nullptr);
  SimpleLoRATrainer(const SimpleLoRATrainer&) = delete;
  SimpleLoRATrainer& operator=(const SimpleLoRATrainer&) = delete;

  const SimpleLoRAConfig config;
  const Flux2Model modelType;
  std::shared_ptr<TrainingController> controller;

  void setProgressCallback(ProgressCallback callback) { progressCallback = std::move(callback); }

  // ---- The run
  // Trains steps startStep + 1 … maxSteps (startStep 0: a fresh run; otherwise the checkpoint of
  // that step, or the folder of optimizerState, is loaded first). Blocks until the run ends; a
  // failure ends it with its error after closing the beacon and clearing `running`.
  void train(Flux2Transformer2DModel& transformer, const std::vector<CachedLatentEntry>& cachedLatents,
             const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings,
             std::shared_ptr<AutoencoderKLFlux2> vae = nullptr, TextEncoderFunction textEncoder = nullptr,
             int64_t startStep = 0, std::optional<std::filesystem::path> optimizerState = std::nullopt);
  // Ends the run at its next step boundary (from any thread); no checkpoint is written for it.
  void stop() { shouldStop.cancel(); }
  bool running() const { return isRunning; }

  // ---- Operations of the run (public for tests)
  StepResult trainStep(const tensor::Array& latent, const tensor::Array& embedding,
                       const std::optional<tensor::Array>& preservationEmbedding,
                       const std::optional<tensor::Array>& controlLatent, int64_t width, int64_t height,
                       Flux2Transformer2DModel& transformer, ResumableOptimizer& optimizer,
                       std::optional<tensor::nn::Parameters>& accumulatedGrads, bool shouldUpdate);
  // Integer timesteps 0 … 999 by the configured mode; key null: the global random state.
  tensor::Array sampleTimesteps(int64_t batchSize, const tensor::Array& key = tensor::Array()) const;
  // [B, C, h, w] → [B, (h/p)(w/p), C·p·p].
  static tensor::Array packLatentsForTransformer(const tensor::Array& latents, int64_t patchSize);
  // The run's losses on the eight-array step input (see trainStep).
  std::vector<tensor::Array> lossFunction(Flux2Transformer2DModel& model,
                                          const std::vector<tensor::Array>& arrays) const;
  std::vector<tensor::Array> dopLossFunction(Flux2Transformer2DModel& model,
                                             const std::vector<tensor::Array>& arrays) const;

  void saveCheckpoint(int64_t step, Flux2Transformer2DModel& transformer, ResumableOptimizer& optimizer,
                      bool isPauseCheckpoint);
  void saveLoRAWeights(const Flux2Transformer2DModel& transformer, const std::filesystem::path& to) const;
  static void saveOptimizerState(const ResumableOptimizer& optimizer, const std::filesystem::path& to);
  static void loadLoRACheckpoint(Flux2Transformer2DModel& transformer, const std::filesystem::path& from);
  static void loadOptimizerState(ResumableOptimizer& optimizer, const std::filesystem::path& from);
  static LoRAInjectedLinear* findLoRALayer(const Flux2Transformer2DModel& transformer, const std::string& key);
  // The file name, else its stem, else the table's first key ("" for an empty table).
  static std::string findCaption(const std::string& filename,
                                 const std::map<std::string, CachedEmbeddingEntry>& embeddings);

  void generateLearningCurveSVG() const;

  std::vector<std::filesystem::path> selectVLMReferenceImages() const;
  void generateBaselineImages();
  void generateValidationImages(const std::filesystem::path& loraCheckpointPath,
                                const std::filesystem::path& checkpointDir, int64_t step);
  static void saveImage(const platform::RgbImage& image, const std::filesystem::path& to);
  // The pipeline of baseline and validation images (validation loads the checkpoint's adapter
  // into it): the model's inference variant, balanced quantization, the small-decoder VAE, built
  // for one rendering and dropped after it. Replaceable.
  std::function<std::unique_ptr<Flux2Pipeline>()> makeRenderingPipeline;
  static std::unique_ptr<Flux2Pipeline> renderingPipeline(Flux2Model model);
  // The pause after a model is let go (validation pipeline, vision-language model), in which its
  // memory returns before training resumes.
  std::chrono::milliseconds releaseWait{500};

  std::optional<VLMScoreRecord> scoreValidationImagesWithVLM(const std::filesystem::path& checkpointDir, int64_t step);
  void logVLMScores(const VLMScoreRecord& record) const;
  void saveBestCheckpoint(const std::filesystem::path& checkpointDir) const;
  bool shouldEarlyStopOnVLM() const;
  static const std::string& vlmScoringSystemPrompt();

  // ---- State shared by the run's parts
  std::optional<TrainingState> trainingState;
  int64_t currentStep = 0;
  std::atomic<bool> isRunning{false};
  platform::serving::CancellationToken shouldStop;
  tensor::nn::ModuleValueAndGradFunction cachedLossAndGrad;
  tensor::nn::ModuleValueAndGradFunction cachedDOPLossAndGrad;
  tensor::ArrayFunction compiledTrainingStep;
  std::map<std::string, CachedEmbeddingEntry> preservationEmbeddings;
  std::map<std::string, std::string> captionToPreservationCaption;
  std::map<std::string, PositionIds> positionIdCache;
  std::vector<LossHistoryEntry> lossHistory;
  std::vector<std::filesystem::path> vlmReferenceImages;
  ProgressCallback progressCallback;

 private:
  // Purposes of a step's random draws.
  enum RandomDraw : uint64_t { drawTimesteps = 1, drawNoise = 2, drawControlDropout = 3, drawSample = 4 };
  // The key of one draw of one step: the same seed, step and purpose give the same key.
  tensor::Array stepKey(int64_t step, uint64_t purpose) const;
  uint64_t runSeed() const;
  std::filesystem::path checkpointDir(int64_t step) const;
  void renderPrompts(Flux2Pipeline& pipeline, const std::filesystem::path& folder, bool baseline);
  // The run's set-up, in the order train() takes it.
  void cachePositionIds(const std::vector<CachedLatentEntry>& cachedLatents,
                        const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings, bool imageToImage);
  // The vision-language model's reference images; on a fresh run with validation prompts, the
  // baseline images and their score.
  void prepareReferences(const TextEncoderFunction& textEncoder, int64_t startStep, bool dopActive);
  // The adapter's layers from the run's seed, then from the checkpoint a resumed run names; only
  // they train. Gives that checkpoint's folder.
  std::optional<std::filesystem::path> injectLoRA(Flux2Transformer2DModel& transformer, int64_t startStep,
                                                  const std::optional<std::filesystem::path>& optimizerState);
  // The optimizer's moments and the pending gradients of the checkpoint; gives the step the loop
  // continues after.
  int64_t resume(ResumableOptimizer& optimizer, const std::optional<std::filesystem::path>& resumeFolder,
                 const std::optional<std::filesystem::path>& optimizerState, int64_t startStep);
  // The loss and its gradient, and the preservation loss with its captions' embeddings.
  void setUpLosses(Flux2Transformer2DModel& transformer,
                   const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings,
                   const TextEncoderFunction& textEncoder);
  void compileTrainingStep(Flux2Transformer2DModel& transformer, ResumableOptimizer& optimizer, bool dopOrImageToImage);
  void runLoop(Flux2Transformer2DModel& transformer, const std::vector<CachedLatentEntry>& cachedLatents,
               const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings, ResumableOptimizer& optimizer,
               int64_t startStep);
  // Returns true when the loop should be left.
  bool checkpointSequence(int64_t step, bool requested, Flux2Transformer2DModel& transformer,
                          ResumableOptimizer& optimizer);
  void recordAndKeepBest(const VLMScoreRecord& record, const std::filesystem::path& folder);
  void endOfRun(Flux2Transformer2DModel& transformer);
  void updateBeacon(const std::string& phase, std::optional<int64_t> step);

  std::shared_ptr<RuntimeBeacon::Session> beacon_;  // absent when beacons are off
  std::optional<tensor::nn::Parameters> accumulatedGrads_;
  std::optional<int64_t> completedSteps_;  // steps trained so far, while a run is on
};

// A training job over this trainer, steered through its controller.
using TrainingSession = BasicTrainingSession<SimpleLoRATrainer>;

}  // namespace flux2
