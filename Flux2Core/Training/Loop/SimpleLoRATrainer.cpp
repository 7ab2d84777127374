/*
 * Keeps a training run on disk and ties its random draws to the run's seed. saveCheckpoint gathers
 * what a later run needs into one folder per step: the adapter, the optimizer's moments, gradients
 * still waiting for an update, and last the training state. loadLoRACheckpoint and
 * loadOptimizerState read the first two back, the former asking findLoRALayer which layer a stored
 * name belongs to. trainingState, accumulatedGrads_ and completedSteps_ are shared with the step
 * loop, and saveCheckpoint copes with each of them being absent.
 */
#include "Flux2Core/Training/Loop/SimpleLoRATrainer.h"

#include <cstdio>

#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Training/Model/LoRAInjectedLinear.h"
#include "Flux2Core/Training/Model/LoRALayerSlots.h"
#include "Flux2Core/Training/Optimizer/ResumableOptimizer.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Platform/Files/AtomicFile.h"
#include "Tensor/IO.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace flux2 {

namespace {

// Each of these steps can be undone in wrapping 64-bit arithmetic, so two different inputs never
// give the same output.
uint64_t splitmix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : key) {
    if (c == '.') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

std::optional<size_t> blockIndex(const std::string& text, size_t count) {
  // Nine digits at most keep the value below 1000000000, so std::stoul cannot overflow even where
  // unsigned long has 32 bits.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const size_t index = std::stoul(text);
  if (index >= count) return std::nullopt;
  return index;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

SimpleLoRATrainer::SimpleLoRATrainer(SimpleLoRAConfig config, Flux2Model modelType,
                                     std::shared_ptr<TrainingController> controller)
    : config(std::move(config)), modelType(modelType), controller(std::move(controller)) {
  // The constructor's parameter hides the member of the same name, so this-> is needed to reach
  // the member, which is still there when the function is called later.
  makeRenderingPipeline = [this] { return renderingPipeline(this->modelType.inferenceVariant()); };
}

// train() creates the state with config.validationSeed, so the keys stay the same before and after
// the state exists.
uint64_t SimpleLoRATrainer::runSeed() const { return trainingState ? trainingState->rngSeed : config.validationSeed; }

tensor::Array SimpleLoRATrainer::stepKey(int64_t step, uint64_t purpose) const {
  // The step is mixed before it meets the seed: a plain seed ^ step would give seed 1 at step 2
  // and seed 2 at step 1 the same value, 3. The purpose is added before the last mix, so the draws
  // of one step get separate keys.
  return tensor::random::key(splitmix64(splitmix64(runSeed() ^ splitmix64(uint64_t(step))) + purpose));
}

std::filesystem::path SimpleLoRATrainer::checkpointDir(int64_t step) const {
  return config.outputDir / TrainingState::checkpointFolderName(step);
}

std::string SimpleLoRATrainer::findCaption(const std::string& filename,
                                           const std::map<std::string, CachedEmbeddingEntry>& embeddings) {
  if (embeddings.count(filename)) return filename;
  const std::string stem = std::filesystem::path(filename).stem().string();
  if (embeddings.count(stem)) return stem;
  // The map is ordered, so this fallback is the smallest key and does not vary between runs over
  // the same table.
  return embeddings.empty() ? std::string() : embeddings.begin()->first;
}

// The second piece of a key is the block's index and the fourth names the layer:
// "transformer_blocks.3.attn.to_q.lora_A" leads to toQ of block 3. Feed-forward names are longer
// and are matched by substring instead. The result is null for an unknown name, an index out of
// range or a layer without LoRA; otherwise the transformer still owns it.
LoRAInjectedLinear* SimpleLoRATrainer::findLoRALayer(const Flux2Transformer2DModel& transformer,
                                                     const std::string& key) {
  const std::vector<std::string> pieces = splitKey(key);
  if (pieces.size() < 4) return nullptr;
  std::shared_ptr<tensor::nn::Linear> layer;
  // rfind at position 0 tests for a prefix. A substring test would not do for the second family,
  // whose name is also contained in "single_transformer_blocks".
  if (key.rfind("single_transformer_blocks", 0) == 0) {
    auto index = blockIndex(pieces[1], transformer.singleTransformerBlocks.size());
    if (!index) return nullptr;
    const Flux2ParallelSelfAttention& attn = *transformer.singleTransformerBlocks[*index]->attn;
    if (pieces[3] == "to_qkv_mlp") layer = attn.toQkvMlp;
    if (pieces[3] == "to_out") layer = attn.toOut;
  } else if (key.rfind("transformer_blocks", 0) == 0) {
    auto index = blockIndex(pieces[1], transformer.transformerBlocks.size());
    if (!index) return nullptr;
    const Flux2TransformerBlock& block = *transformer.transformerBlocks[*index];
    const Flux2Attention& attn = *block.attn;
    const std::string& name = pieces[3];
    if (name == "to_q")
      layer = attn.toQ;
    else if (name == "to_k")
      layer = attn.toK;
    else if (name == "to_v")
      layer = attn.toV;
    else if (name == "add_q_proj")
      layer = attn.addQProj;
    else if (name == "add_k_proj")
      layer = attn.addKProj;
    else if (name == "add_v_proj")
      layer = attn.addVProj;
    else if (name == "to_out")
      layer = attn.toOut;
    else if (name == "to_add_out")
      layer = attn.toAddOut;
    else if (contains(key, "ff.activation.proj"))
      layer = block.ff->activation->proj;
    else if (contains(key, "ff.linear_out"))
      layer = block.ff->linearOut;
    else if (contains(key, "ff_context.activation.proj"))
      layer = block.ffContext->activation->proj;
    else if (contains(key, "ff_context.linear_out"))
      layer = block.ffContext->linearOut;
  }
  return dynamic_cast<LoRAInjectedLinear*>(layer.get());
}

// ---- Checkpoints

void SimpleLoRATrainer::saveCheckpoint(int64_t step, Flux2Transformer2DModel& transformer,
                                       ResumableOptimizer& optimizer, bool isPauseCheckpoint) {
  const std::filesystem::path folder = checkpointDir(step);
  std::filesystem::create_directories(folder);
  saveLoRAWeights(transformer, folder / "lora.safetensors");
  saveOptimizerState(optimizer, folder / "optimizer_state.safetensors");
  // A window of accumulated gradients that has not reached the optimizer yet.
  const std::filesystem::path pending = folder / "accumulated_gradients.safetensors";
  if (accumulatedGrads_ && !accumulatedGrads_->empty()) {
    tensor::io::saveSafetensors(pending.string(), *accumulatedGrads_);
  } else {
    // An earlier save for the same step may have left pending gradients here. If they stayed, a
    // resume would take them up again although they no longer belong to this state. The error code
    // keeps a missing file from throwing.
    std::error_code ignored;
    std::filesystem::remove(pending, ignored);
  }
  if (trainingState) {
    trainingState->recordCheckpoint(step);
    trainingState->optimizerStatePath = "optimizer_state.safetensors";
    // Written last: a folder counts as a checkpoint only once its state file exists, so a run
    // killed while writing leaves the previous checkpoint as the latest complete one. The state's
    // step is the number of trained steps, which is one less than the folder's for a checkpoint
    // taken before its step trained (stop, pause).
    TrainingState saved = *trainingState;
    // Stopped before step 50 trains, currentStep is 50 and completedSteps_ is 49, so 49 is saved;
    // once the step has trained, both are 50. Only the copy is changed, and the running state
    // keeps its step.
    if (completedSteps_) saved.currentStep = std::min(saved.currentStep, *completedSteps_);
    saved.save(folder / "training_state.json");
  }
  if (isPauseCheckpoint) {
    if (FILE* marker = std::fopen((folder / ".pause_checkpoint").c_str(), "w")) std::fclose(marker);
  }
  std::printf("  💾 %sCheckpoint saved: %s/\n", isPauseCheckpoint ? "Pause " : "", folder.filename().string().c_str());
  std::fflush(stdout);
  if (controller) controller->notifyCheckpointSaved(step, folder);
}

void SimpleLoRATrainer::saveLoRAWeights(const Flux2Transformer2DModel& transformer,
                                        const std::filesystem::path& to) const {
  const auto params = transformer.getLoRAParameters();
  if (params.empty()) throw SimpleLoRATrainerError::notInitialized();
  std::string alpha = LearningCurve::formatFloat(config.alpha);
  const std::map<std::string, std::string> metadata = {
      {"lora_rank", std::to_string(config.rank)}, {"lora_alpha", alpha},    {"format", "diffusers"},
      {"target_model", modelType.rawValue()},     {"software", "veltrane"},
  };
  tensor::io::saveSafetensors(to.string(), params, metadata);
  Flux2Debug::info("[SimpleLoRATrainer] Saved " + std::to_string(params.size()) + " LoRA weights to " +
                   to.filename().string());
}

void SimpleLoRATrainer::saveOptimizerState(const ResumableOptimizer& optimizer, const std::filesystem::path& to) {
  const auto state = optimizer.saveState();
  tensor::nn::evalTree(state);
  tensor::io::saveSafetensors(to.string(), state);
  Flux2Debug::info("[SimpleLoRATrainer] Saved optimizer state (" + std::to_string(state.size()) + " arrays) to " +
                   to.filename().string());
}

void SimpleLoRATrainer::loadOptimizerState(ResumableOptimizer& optimizer, const std::filesystem::path& from) {
  optimizer.restoreState(tensor::io::loadSafetensors(from.string()).arrays);
  Flux2Debug::info("[SimpleLoRATrainer] Loaded optimizer state from checkpoint");
}

// Overwrites the matrices of layers that already carry LoRA, so applyLoRA must have run first. The
// file stores each matrix with its two axes swapped relative to the layer: a 16 x 3072 array
// becomes 3072 x 16. Names that lead to no such layer are skipped.
void SimpleLoRATrainer::loadLoRACheckpoint(Flux2Transformer2DModel& transformer, const std::filesystem::path& from) {
  const auto file = tensor::io::loadSafetensors(from.string());
  for (const auto& [key, array] : file.arrays) {
    if (!contains(key, "lora_")) continue;
    LoRAInjectedLinear* layer = findLoRALayer(transformer, key);
    if (layer == nullptr) continue;
    // Copied out of the file's mapping, so the checkpoint folder may go away afterwards.
    tensor::Array value = tensor::contiguous(tensor::copy(tensor::swapaxes(array, 0, 1)));
    if (contains(key, "lora_A"))
      layer->loraA = value;
    else
      layer->loraB = value;
  }
  // Forces the copies to be computed now, while the loaded file is still in scope.
  tensor::nn::evalTree(transformer.trainableParameters());
  Flux2Debug::info("[SimpleLoRATrainer] Loaded " + std::to_string(file.arrays.size()) +
                   " LoRA weights from checkpoint");
}

// ---- Learning curve

void SimpleLoRATrainer::generateLearningCurveSVG() const {
  const auto document = LearningCurve::svg(lossHistory, int(config.learningCurveSmoothingWindow));
  if (!document) return;
  // A write error is logged and goes no further, since a missing picture is no reason to end a
  // long run.
  try {
    platform::files::AtomicFile file((config.outputDir / "learning_curve.svg").string());
    file.write(document->data(), document->size());
    file.commit();
  } catch (const std::exception& e) {
    Flux2Debug::info(std::string("[LearningCurve] Failed to write SVG: ") + e.what());
  }
}

}  // namespace flux2
