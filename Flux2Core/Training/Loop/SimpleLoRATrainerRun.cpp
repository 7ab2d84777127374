// The training run: its set-up phase by phase, the step loop with its control requests and
// checkpoints, and the end.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Training/FloatText.h"
#include "Flux2Core/Training/Loop/LoRAGradients.h"
#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"
#include "Flux2Core/Training/Model/LoRATargetBlocks.h"
#include "Flux2Core/Training/Optimizer/ResumableAdamW.h"
#include "Flux2Core/Training/Optimizer/ResumableLion.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace flux2 {

namespace {

using tensor::Array;

std::string num(float v) { return FloatText::describe(v); }

void line(const std::string& text) { std::printf("%s\n", text.c_str()); }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // An empty search text is found at every position, so the loop below would insert the
  // replacement without end.
  if (from.empty()) return s;
  // The search goes on behind the inserted text. Replacing "cat" by "big cat" therefore ends after
  // one pass instead of finding the new "cat" again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The sequence axis of a caption embedding, [L, D] or [1, L, D].
int64_t sequenceLength(const Array& embedding) {
  return embedding.ndim() == 2 ? embedding.shape(0) : embedding.shape(1);
}

// The step count a checkpoint folder's state records as trained; none without a readable state.
std::optional<int64_t> trainedSteps(const std::filesystem::path& folder) {
  // A damaged state file counts the same as a missing one: resume() then continues from the start
  // step it was given, rather than failing.
  try {
    if (std::filesystem::exists(folder / "training_state.json"))
      return TrainingState::load(folder / "training_state.json").currentStep;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The run's settings and data as the run's first lines tell them.
void printSetUp(const SimpleLoRAConfig& config, const std::vector<CachedLatentEntry>& cachedLatents,
                const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings, int64_t startStep, bool dopActive,
                size_t controlCount) {
  line(std::string(60, '='));
  line("SimpleLoRATrainer - Pelmar-compatible training");
  line(std::string(60, '=') + "\n");
  if (startStep > 0) line("RESUMING from step " + std::to_string(startStep) + "\n");
  line("Configuration:");
  line("  Rank: " + std::to_string(config.rank) + ", Alpha: " + num(config.alpha));
  line("  Learning rate: " + num(config.learningRate));
  line("  Weight decay: " + num(config.weightDecay));
  line("  Max steps: " + std::to_string(config.maxSteps));
  line("  Timestep sampling: " + config.timestepSampling.rawValue());
  line("  Loss weighting: " + config.lossWeighting.rawValue());
  line("  EMA: DISABLED (like Pelmar)");
  // Reading triggerWord needs dopActive to be true, which train() sets only when the word is
  // present.
  if (dopActive)
    line("  DOP: ENABLED (trigger='" + *config.triggerWord + "', class='" + config.dopPreservationClass +
         "', multiplier=" + num(config.dopMultiplier) + ")");
  else
    line("  DOP: DISABLED");
  line("\nDataset:");
  line("  Latents: " + std::to_string(cachedLatents.size()));
  line("  Unique captions: " + std::to_string(cachedEmbeddings.size()));
  if (controlCount > 0) {
    line("  I2I samples: " + std::to_string(controlCount) + "/" + std::to_string(cachedLatents.size()));
    // The cast drops the fraction, so a dropout of 0.125 is shown as 12%.
    line("  Control dropout: " + std::to_string(int(config.controlDropout * 100)) + "%");
  }
  line("");
}

std::unique_ptr<ResumableOptimizer> makeOptimizer(const SimpleLoRAConfig& config) {
  std::unique_ptr<ResumableOptimizer> optimizer;
  // The two optimizers share the beta, learning rate and weight decay settings, while the epsilon
  // goes to AdamW alone. A type other than lion falls through to AdamW.
  if (config.optimizerType == OptimizerType::lion)
    optimizer = std::make_unique<ResumableLion>(config.learningRate, std::pair{config.adamBeta1, config.adamBeta2},
                                                config.weightDecay);
  else
    optimizer = std::make_unique<ResumableAdamW>(config.learningRate, std::pair{config.adamBeta1, config.adamBeta2},
                                                 config.adamEpsilon, config.weightDecay, false);
  line(std::string("Optimizer: ") + (config.optimizerType == OptimizerType::lion ? "Lion" : "AdamW") +
       " (lr=" + num(config.learningRate) + ", wd=" + num(config.weightDecay) + ")");
  return optimizer;
}

// The adapter's parameters and every cached latent and embedding evaluated before the first step,
// and the buffer cache emptied of what that took.
void prepareMemory(Flux2Transformer2DModel& transformer, const std::vector<CachedLatentEntry>& cachedLatents,
                   const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings) {
  line("Preparing memory for training...");
  // Runs after injectLoRA has frozen the base weights, so the trainable parameters are the
  // adapter's alone. Work left pending here would be done inside the first training step and add
  // to its memory use.
  tensor::nn::evalTree(transformer.trainableParameters());
  std::vector<Array> latents, controls, embeddings;
  for (const auto& entry : cachedLatents) {
    latents.push_back(entry.latent);
    if (entry.controlLatent) controls.push_back(*entry.controlLatent);
  }
  for (const auto& [caption, entry] : cachedEmbeddings) embeddings.push_back(entry.embedding);
  tensor::eval(latents);
  if (!controls.empty()) tensor::eval(controls);
  tensor::eval(embeddings);
  // Has to follow the evaluations, because the buffers to be given back are those they leave
  // behind.
  tensor::memory::clearCache();
  Flux2Debug::info("[SimpleLoRATrainer] Memory prepared, cache cleared");
}

}  // namespace

void SimpleLoRATrainer::updateBeacon(const std::string& phase, std::optional<int64_t> step) {
  // The session is null when beacons are off and again after the run has ended, which makes this a
  // no-op.
  if (beacon_) beacon_->update(phase, step, config.maxSteps);
}

// Set-up phases pass results on, so their order matters: injectLoRA finds the checkpoint folder
// that resume() reads, and resume() gives the step runLoop continues after. The input checks come
// before any member is changed, so a refused call leaves the trainer as it was.
void SimpleLoRATrainer::train(Flux2Transformer2DModel& transformer, const std::vector<CachedLatentEntry>& cachedLatents,
                              const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings,
                              std::shared_ptr<AutoencoderKLFlux2>, TextEncoderFunction textEncoder, int64_t startStep,
                              std::optional<std::filesystem::path> optimizerState) {
  if (cachedLatents.empty()) throw SimpleLoRATrainerError::noLatents();
  if (cachedEmbeddings.empty()) throw SimpleLoRATrainerError::noEmbeddings();
  config.validate();
  // With maxSteps 1000 the highest start step is 999, which leaves one step to train; 1000 would
  // leave none.
  if (startStep < 0 || startStep >= config.maxSteps)
    throw Flux2Error::invalidConfiguration("the start step must lie below maxSteps");

  isRunning = true;
  // A token still cancelled from an earlier run, by stop() or by early stopping, would end this
  // one at its first step.
  shouldStop.reset();
  currentStep = startStep;
  beacon_ = RuntimeBeacon::begin("train", modelType.rawValue());
  // The destructor does the clean-up both on a normal return and when a phase throws.
  // trainingState is left in place, so it can still be read after the run. The optimizer is
  // declared later and is therefore destroyed earlier, so the compiled step may only be dropped
  // here, not called.
  struct RunEnd {
    SimpleLoRATrainer& t;
    ~RunEnd() {
      if (t.beacon_) t.beacon_->end();
      t.beacon_.reset();
      t.isRunning = false;
      t.completedSteps_.reset();
      t.accumulatedGrads_.reset();
      // It refers to this run's transformer and optimizer.
      t.compiledTrainingStep = nullptr;
    }
  } runEnd{*this};

  std::filesystem::create_directories(config.outputDir);
  const std::string model = modelType.rawValue();
  // Must exist before the phases below: prepareReferences records a baseline score in it and
  // resume() sets its step, both without checking for it.
  trainingState.emplace(
      startStep, config.maxSteps, 0, 1, config.validationSeed,
      TrainingState::hashConfig(model, config.rank, config.alpha, config.learningRate, config.outputDir.string()),
      model, config.rank, config.alpha);

  const bool dopActive = config.dopEnabled && config.triggerWord.has_value();
  size_t controlCount = 0;
  // A single latent with a control image is enough to switch the whole run to image-to-image,
  // which adds reference position IDs and rules out the compiled step.
  for (const auto& entry : cachedLatents) controlCount += entry.controlLatent ? 1 : 0;
  const bool imageToImage = controlCount > 0;

  printSetUp(config, cachedLatents, cachedEmbeddings, startStep, dopActive, controlCount);
  cachePositionIds(cachedLatents, cachedEmbeddings, imageToImage);
  prepareReferences(textEncoder, startStep, dopActive);
  const std::optional<std::filesystem::path> resumeFolder = injectLoRA(transformer, startStep, optimizerState);
  const std::unique_ptr<ResumableOptimizer> optimizer = makeOptimizer(config);
  const int64_t firstStep = resume(*optimizer, resumeFolder, optimizerState, startStep);
  setUpLosses(transformer, cachedEmbeddings, textEncoder);
  prepareMemory(transformer, cachedLatents, cachedEmbeddings);
  compileTrainingStep(transformer, *optimizer, dopActive || imageToImage);

  line("Starting training...");
  if (config.gradientAccumulationSteps > 1)
    line("  Gradient accumulation: " + std::to_string(config.gradientAccumulationSteps) +
         " steps (effective batch = " + std::to_string(config.batchSize * config.gradientAccumulationSteps) + ")");
  line(std::string(60, '-'));
  std::fflush(stdout);

  // The loop also returns normally after a stop, a force stop, an abandoned pause or an early
  // stop, so endOfRun writes the final weights in those cases too. Only an exception skips it.
  runLoop(transformer, cachedLatents, cachedEmbeddings, *optimizer, firstStep);
  endOfRun(transformer);
}

void SimpleLoRATrainer::cachePositionIds(const std::vector<CachedLatentEntry>& cachedLatents,
                                         const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings,
                                         bool imageToImage) {
  line("Pre-caching position IDs...");
  // The length of the first embedding is used for every size, so the captions are expected to
  // share one sequence length. The table cannot be empty here, as train() has refused that.
  const int64_t textLength = sequenceLength(cachedEmbeddings.begin()->second.embedding);
  // The set folds equal sizes together: 40 latents of 1024x1024 and 2 of 768x1024 need only two
  // cache entries.
  std::set<std::pair<int64_t, int64_t>> sizes;
  for (const auto& entry : cachedLatents) sizes.insert({entry.width, entry.height});
  for (const auto& [w, h] : sizes) {
    PositionIds ids{LatentUtils::generateTextPositionIDs(textLength), LatentUtils::generateImagePositionIDs(h, w, 2),
                    std::nullopt};
    // Image IDs take the size as it stands, reference IDs take it divided by 16, height first: an
    // entry 1024 wide and 768 high passes 48 and 64.
    if (imageToImage) ids.refImgIds = LatentUtils::generateSingleReferenceImagePositionIDs(h / 16, w / 16, 0, 10);
    // The key has the width first, as in "1024x768", while the generators above take the height
    // first.
    positionIdCache[std::to_string(w) + "x" + std::to_string(h)] = ids;
  }
  line("  Cached " + std::to_string(sizes.size()) + " resolutions" + (imageToImage ? " (with I2I reference IDs)" : "") +
       "\n");
}

void SimpleLoRATrainer::prepareReferences(const TextEncoderFunction& textEncoder, int64_t startStep, bool dopActive) {
  // config is const, so scoring cannot be switched off there. An empty vlmReferenceImages does it
  // instead, which is why later phases test the list as well as the setting.
  if (config.vlmScoringEnabled) {
    vlmReferenceImages = selectVLMReferenceImages();
    if (vlmReferenceImages.empty())
      line("Warning: VLM scoring enabled but no reference images found, disabling");
    else
      line("VLM scoring enabled with " + std::to_string(vlmReferenceImages.size()) + " reference image(s)");
  }
  // A resumed run leaves here, so it neither renders the baseline again nor records a second score
  // for step 0.
  if (startStep != 0 || config.validationPrompts.empty()) return;
  generateBaselineImages();
  if (config.vlmScoringEnabled && !vlmReferenceImages.empty()) {
    if (auto record = scoreValidationImagesWithVLM(config.outputDir / "baseline", 0)) {
      trainingState->recordVLMScore(*record);
      logVLMScores(*record);
      line("  Baseline VLM score: " + num(record->compositeScore) + "/100");
    }
  }
  // The returned embedding is dropped; the call is made for its effect on the encoder. A failure
  // is only logged, because setUpLosses catches errors for each caption on its own.
  if (textEncoder && dopActive) {
    line("Reloading text encoder for DOP setup...");
    try {
      textEncoder("");
    } catch (const std::exception& e) {
      Flux2Debug::info(std::string("[SimpleLoRATrainer] Text encoder reload failed: ") + e.what());
    }
  }
}

std::optional<std::filesystem::path> SimpleLoRATrainer::injectLoRA(
    Flux2Transformer2DModel& transformer, int64_t startStep,
    const std::optional<std::filesystem::path>& optimizerState) {
  line("Injecting LoRA...");
  {
    // The initial LoRA matrices come from the run's seed.
    tensor::random::KeyScope scope(stepKey(0, 0));
    // The scope must be open while the layers are created, since their first values are drawn from
    // its key. Training steps start at 1 and their draw purposes at 1, so the inputs 0 and 0
    // belong to this draw alone.
    transformer.applyLoRA(config.rank, config.alpha, LoRATargetBlocks::all());
  }
  std::optional<std::filesystem::path> resumeFolder;
  if (startStep >= 1) {
    // A named optimizer file decides the folder, whatever startStep says: for
    // "runs/a/optimizer_state.safetensors" the adapter is read from "runs/a".
    resumeFolder = optimizerState ? optimizerState->parent_path() : checkpointDir(startStep);
    const std::filesystem::path weights = *resumeFolder / "lora.safetensors";
    line("Loading LoRA weights from checkpoint...");
    // Comes after applyLoRA because only layers that already carry LoRA can receive the stored
    // matrices; it replaces their fresh random values.
    loadLoRACheckpoint(transformer, weights);
    line("  Loaded from: " + (optimizerState ? resumeFolder->filename().string() + "/" : std::string()) +
         "lora.safetensors");
  }
  line("  LoRA parameters: " + std::to_string(transformer.loraParameterCount()) + "\n");
  // Freezing comes first. In the opposite order the adapter would be frozen along with the base
  // weights and nothing would train.
  transformer.freeze();
  transformer.unfreezeLoRAParameters();
  return resumeFolder;
}

int64_t SimpleLoRATrainer::resume(ResumableOptimizer& optimizer,
                                  const std::optional<std::filesystem::path>& resumeFolder,
                                  const std::optional<std::filesystem::path>& optimizerState, int64_t startStep) {
  // A resumed run takes the checkpoint's optimizer state even when none was named, so that it
  // continues with the same moments.
  std::optional<std::filesystem::path> stateFile = optimizerState;
  // A named file takes precedence. If the folder has no such file either, the optimizer starts
  // with fresh moments and the run still goes on.
  if (!stateFile && resumeFolder && std::filesystem::exists(*resumeFolder / "optimizer_state.safetensors"))
    stateFile = *resumeFolder / "optimizer_state.safetensors";
  if (stateFile) {
    line("Loading optimizer state from checkpoint...");
    loadOptimizerState(optimizer, *stateFile);
    line("  Optimizer state restored\n");
  }
  int64_t firstStep = startStep;
  // A pause before step 50 leaves folder 50 with a recorded 49, so firstStep becomes 49 and the
  // loop begins with 50. A checkpoint taken after training records 50, which is not below
  // startStep, and the loop begins with 51.
  if (resumeFolder) {
    // A checkpoint taken before its step trained (stop, pause) records one step less: that step
    // trains again instead of being skipped.
    if (auto trained = trainedSteps(*resumeFolder); trained && *trained < startStep && *trained >= 0)
      firstStep = *trained;
    // With accumulation over 4 steps, a checkpoint after step 6 holds the gradients of steps 5 and
    // 6. The update at step 8 needs them, or it would cover steps 7 and 8 only.
    const std::filesystem::path pending = *resumeFolder / "accumulated_gradients.safetensors";
    if (std::filesystem::exists(pending)) {
      tensor::nn::Parameters grads;
      for (const auto& [key, array] : tensor::io::loadSafetensors(pending.string()).arrays)
        grads[key] = tensor::copy(array);
      accumulatedGrads_ = grads;
    }
  }
  // Replaces the start step stored by train(), which is one too high when the checkpoint's own
  // step still has to be trained.
  trainingState->currentStep = firstStep;
  currentStep = firstStep;
  return firstStep;
}

void SimpleLoRATrainer::setUpLosses(Flux2Transformer2DModel& transformer,
                                    const std::map<std::string, CachedEmbeddingEntry>& cachedEmbeddings,
                                    const TextEncoderFunction& textEncoder) {
  if (config.gradientCheckpointing) {
    transformer.gradientCheckpointing = true;
    line("  Gradient checkpointing: ENABLED (layer-wise, ~2x forward compute for ~50% less memory)");
  }
  // The cast is unchecked, so the function may only be called with a Flux2Transformer2DModel. It
  // captures this and reads the trainer's settings at each call.
  cachedLossAndGrad = tensor::nn::valueAndGrad([this](tensor::nn::Module& m, const std::vector<Array>& arrays) {
    return lossFunction(static_cast<Flux2Transformer2DModel&>(m), arrays);
  });
  if (!config.dopEnabled) return;
  if (!config.triggerWord) {
    line("Warning: DOP enabled but triggerWord not set, DOP disabled");
  } else {
    line("Setting up DOP (Differential Output Preservation)...");
    line("  Trigger word: '" + *config.triggerWord + "'");
    line("  Preservation class: '" + config.dopPreservationClass + "'");
    line("  Multiplier: " + num(config.dopMultiplier));
    // With trigger "sks" and class "dog", "a sks on grass" maps to "a dog on grass". A caption
    // without the trigger maps to itself.
    for (const auto& [caption, entry] : cachedEmbeddings)
      captionToPreservationCaption[caption] = replaceAll(caption, *config.triggerWord, config.dopPreservationClass);
    if (textEncoder) {
      line("  Encoding " + std::to_string(captionToPreservationCaption.size()) + " preservation captions...");
      for (const auto& [caption, preservation] : captionToPreservationCaption) {
        // Entries are keyed by the original caption, which is also what runLoop looks up. Those
        // left from an earlier run of this trainer are not encoded again.
        if (preservationEmbeddings.count(caption)) continue;
        // A caption that fails to encode gets no entry, so its steps are trained without a
        // preservation embedding while the others keep theirs.
        try {
          preservationEmbeddings.insert({caption, CachedEmbeddingEntry{preservation, textEncoder(preservation)}});
        } catch (const std::exception& e) {
          line(std::string("  Warning: Failed to encode preservation caption: ") + e.what());
        }
      }
      line("  Encoded " + std::to_string(preservationEmbeddings.size()) + " preservation embeddings");
    } else {
      line("  Warning: textEncoder not provided, DOP disabled");
    }
    cachedDOPLossAndGrad = tensor::nn::valueAndGrad([this](tensor::nn::Module& m, const std::vector<Array>& arrays) {
      return dopLossFunction(static_cast<Flux2Transformer2DModel&>(m), arrays);
    });
    line("  DOP ready ✓");
  }
  line("");
}

void SimpleLoRATrainer::compileTrainingStep(Flux2Transformer2DModel& transformer, ResumableOptimizer& optimizer,
                                            bool dopOrImageToImage) {
  compiledTrainingStep = nullptr;
  if (!config.compileTraining) return;
  // The compiled step computes the main loss alone and applies an update at each call, so it has
  // no place for a second loss or for gradients held over several steps.
  if (dopOrImageToImage || config.gradientCheckpointing || config.gradientAccumulationSteps != 1) {
    line("  Compiled training step: DISABLED (incompatible with gradient checkpointing, DOP, I2I, or accumulation)");
    return;
  }
  // Holds references to the run's transformer and optimizer, and the optimizer is a local of
  // train(), so this function must not be called once train() has returned.
  auto step = [this, &transformer, &optimizer](const std::vector<Array>& inputs) {
    auto [outputs, grads] = cachedLossAndGrad(transformer, inputs);
    // Filtering comes before clipping, so the limit of 1 applies to the norm of the adapter's
    // gradients alone: a norm of 4 scales them by about 0.25.
    const tensor::nn::Parameters clipped =
        LoRAGradients::clipGradNormLazy(LoRAGradients::filterLoRAGradients(grads), 1.0f);
    transformer.update(optimizer.applyGradients(clipped, transformer.trainableParameters()));
    return std::vector<Array>{outputs[0]};
  };
  // The adapter's matrices and the optimizer's moments are the state the step replaces: their
  // new graphs are fused with the loss.
  auto parameters = [&transformer] { return tensor::nn::treeArrays(transformer.trainableParameters()); };
  // The state is handed over as functions rather than lists because each step replaces these
  // arrays, and a list taken now would keep naming the old ones.
  auto moments = [&optimizer] { return optimizer.stateArrays(); };
  compiledTrainingStep = tensor::compile(step, {parameters, moments});
  line("  Compiled training step: ENABLED (experimental, ~5-15% speedup)");
}

void SimpleLoRATrainer::runLoop(Flux2Transformer2DModel& transformer, const std::vector<CachedLatentEntry>& latents,
                                const std::map<std::string, CachedEmbeddingEntry>& embeddings,
                                ResumableOptimizer& optimizer, int64_t startStep) {
  const auto start = std::chrono::steady_clock::now();
  // Set before the first step, so that a checkpoint requested ahead of any training still records
  // the right number of trained steps.
  completedSteps_ = startStep;
  for (int64_t s = startStep + 1; s <= config.maxSteps; ++s) {
    currentStep = s;
    // The state names the step before it has trained. saveCheckpoint relies on completedSteps_ to
    // correct this for the stop and pause checkpoints below.
    trainingState->currentStep = s;
    updateBeacon("training", s);
    if (shouldStop.isCancelled()) return;
    if (controller) {
      // The strongest request is tested first, so a force stop wins over a stop or pause made at
      // the same time and no checkpoint is written for it.
      if (controller->shouldForceStop()) {
        line("\n⛔ Force stop requested");
        return;
      }
      if (controller->shouldStop()) {
        line("\n🛑 Stop requested, saving checkpoint...");
        saveCheckpoint(s, transformer, optimizer, false);
        return;
      }
      if (controller->shouldPause()) {
        line("\n⏸️  Pause requested, saving checkpoint first...");
        saveCheckpoint(s, transformer, optimizer, true);
        line("   Checkpoint saved. You can safely quit or wait for resume.");
        updateBeacon("paused", s);
        // Output must be flushed before the wait, or the message could stay in the buffer for as
        // long as the pause lasts.
        std::fflush(stdout);
        // False ends the loop and leaves the pause checkpoint on disk, so that a later run can
        // continue from it.
        if (!controller->waitWhilePaused()) return;
        updateBeacon("training", s);
        line("▶️  Resuming training, cleaning up pause checkpoint...");
        std::error_code ignored;
        // The live run still holds everything in memory, so the folder is no longer needed. If
        // this step turns out to be a regular checkpoint, it is written anew after training.
        std::filesystem::remove_all(checkpointDir(s), ignored);
      }
    }

    // Samples are drawn with replacement: with 5 latents the index is 0 to 4, and one may come up
    // twice before another is seen. The key depends on the seed and step only, so a resumed run
    // picks the same sample for the same step.
    const size_t index =
        size_t(tensor::random::randint(0, int64_t(latents.size()), {1}, tensor::int32, stepKey(s, drawSample))
                   .item<int32_t>());
    const CachedLatentEntry& sample = latents[index];
    const std::string caption = findCaption(sample.filename, embeddings);
    std::optional<Array> preservation;
    if (auto p = preservationEmbeddings.find(caption); p != preservationEmbeddings.end())
      preservation = p->second.embedding;
    // With accumulation over 4 steps and maxSteps 10, updates fall on steps 4, 8 and 10. The last
    // one covers only steps 9 and 10, whose gradients would otherwise be lost.
    const bool update = s % config.gradientAccumulationSteps == 0 || s == config.maxSteps;
    const StepResult result =
        trainStep(sample.latent, embeddings.at(caption).embedding, preservation, sample.controlLatent, sample.width,
                  sample.height, transformer, optimizer, accumulatedGrads_, update);
    // Moved on only after trainStep has returned, so a step that throws is not counted as trained.
    completedSteps_ = s;
    trainingState->recordLoss(result.mainLoss, 100);
    trainingState->totalTrainingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The first step of this run is logged whatever its number. Only logged steps enter
    // lossHistory, so the learning curve is as coarse as the log.
    if (s % config.logEveryNSteps == 0 || s == startStep + 1) {
      char text[64];
      std::snprintf(text, sizeof text, "%.4f", double(result.mainLoss));
      std::string log = "Step " + std::to_string(s) + "/" + std::to_string(config.maxSteps) + " | Loss: " + text;
      if (result.dopLoss) {
        std::snprintf(text, sizeof text, "%.4f", double(*result.dopLoss));
        log += std::string(" | DOP: ") + text;
      }
      if (s > startStep + 1) {
        // This run's time per step over this run's steps.
        const double remaining = trainingState->totalTrainingTime / double(s - startStep) * double(config.maxSteps - s);
        if (remaining > 0) {
          // Resumed after step 100 with maxSteps 1000, 60 seconds for 20 steps gives 3 x 880 =
          // 2640 seconds at step 120, shown as 44m. From 60 minutes on, 125 minutes read 2h5m.
          const int64_t minutes = int64_t(remaining / 60);
          log += minutes < 60 ? " | ETA: " + std::to_string(minutes) + "m"
                              : " | ETA: " + std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m";
        }
      }
      line(log);
      std::fflush(stdout);
      lossHistory.push_back({s, result.mainLoss});
      if (config.generateLearningCurve && lossHistory.size() >= 2) generateLearningCurveSVG();
    }
    if (progressCallback) progressCallback(s, config.maxSteps, result.mainLoss);
    bool requested = false;
    if (controller) {
      controller->notifyStepCompleted(s, config.maxSteps, result.mainLoss);
      controller->updateState(*trainingState);
      requested = controller->shouldCheckpoint();
    }
    if (requested || s % config.saveEveryNSteps == 0) {
      if (checkpointSequence(s, requested, transformer, optimizer)) return;
    }
    // Catches a stop that came in during the step or its checkpoint. Without this test the next
    // pass would first raise currentStep to a step that never trained, and endOfRun would use that
    // number.
    if (shouldStop.isCancelled()) return;
  }
}

void SimpleLoRATrainer::recordAndKeepBest(const VLMScoreRecord& record, const std::filesystem::path& folder) {
  trainingState->recordVLMScore(record);
  logVLMScores(record);
  // A score equal to the best also counts, so on a tie the later checkpoint is kept, and a score
  // that recording has just made the best still passes.
  if (config.vlmScoringBestCheckpoint && record.compositeScore >= trainingState->bestVLMScore)
    saveBestCheckpoint(folder);
}

bool SimpleLoRATrainer::checkpointSequence(int64_t step, bool requested, Flux2Transformer2DModel& transformer,
                                           ResumableOptimizer& optimizer) {
  saveCheckpoint(step, transformer, optimizer, false);
  // Validation can only happen at a step that also saves. With saving every 250 and validation
  // every 300 steps, the first regular validation is at step 1500. A requested checkpoint is
  // validated at any step.
  if (config.validationPrompts.empty() || !(step % config.validationEveryNSteps == 0 || requested)) return false;
  const std::filesystem::path folder = checkpointDir(step);
  generateValidationImages(folder / "lora.safetensors", folder, step);
  if (!config.vlmScoringEnabled || vlmReferenceImages.empty()) return false;
  auto record = scoreValidationImagesWithVLM(folder, step);
  if (!record) return false;
  recordAndKeepBest(*record, folder);
  if (config.vlmScoringEarlyStopping && shouldEarlyStopOnVLM()) {
    line("  VLM early stopping triggered: scores stagnating/degrading");
    // Returning true leaves the loop, and the cancelled token marks the run as stopped for other
    // code that checks it.
    shouldStop.cancel();
    return true;
  }
  return false;
}

void SimpleLoRATrainer::endOfRun(Flux2Transformer2DModel& transformer) {
  const std::filesystem::path finalWeights = config.outputDir / "lora_final.safetensors";
  // Written before the rendering and scoring below, so an error there cannot cost the trained
  // weights.
  saveLoRAWeights(transformer, finalWeights);
  const int64_t c = currentStep;
  const auto& history = trainingState->vlmScoreHistory;
  // Scores the last step unless the newest record is already for it, as happens when the run ends
  // on a validated checkpoint.
  if (config.vlmScoringEnabled && !vlmReferenceImages.empty() && c >= 1 &&
      (history.empty() || history.back().step != c)) {
    const std::filesystem::path folder = checkpointDir(c);
    // The last step has no folder if it was not a saving step, such as 1100 with saving every 250.
    // One is made with a copy of the final weights but no training state, so it does not count as
    // a checkpoint to resume from.
    if (!std::filesystem::exists(folder)) {
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(finalWeights, folder / "lora.safetensors");
    }
    // An existing 512x512 image of the first prompt, under either name, means that the folder is
    // taken as rendered and its images are scored as they are.
    if (!std::filesystem::exists(folder / "prompt_0_trigger_512x512.png") &&
        !std::filesystem::exists(folder / "prompt_0_notrigger_512x512.png") &&
        std::filesystem::exists(folder / "lora.safetensors") && !config.validationPrompts.empty())
      generateValidationImages(folder / "lora.safetensors", folder, c);
    if (auto record = scoreValidationImagesWithVLM(folder, c)) recordAndKeepBest(*record, folder);
  }
  line("\nTraining complete!");
  line("Final weights saved to: " + finalWeights.string());

  double meanSum = 0;
  float largest = 0;
  const auto params = transformer.getLoRAParameters();
  // Measures the entries of the LoRA matrices themselves. Each array contributes its own mean with
  // equal weight: means of 0.1 and 0.3 give 0.2, however much the arrays differ in size.
  for (const auto& [key, array] : params) {
    const Array a = tensor::abs(tensor::astype(array, tensor::float32));
    meanSum += tensor::mean(a).item<float>();
    largest = std::max(largest, tensor::max(a).item<float>());
  }
  char text[64];
  line("\nWeight Analysis:");
  std::snprintf(text, sizeof text, "%.6f", params.empty() ? 0.0 : meanSum / double(params.size()));
  line(std::string("  Mean |delta_W|: ") + text);
  std::snprintf(text, sizeof text, "%.6f", double(largest));
  line(std::string("  Max |delta_W|: ") + text);
  line("  LoRA layers: " + std::to_string(params.size()));
  std::fflush(stdout);
}

}  // namespace flux2
