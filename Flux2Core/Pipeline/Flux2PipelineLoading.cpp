// Bringing the pipeline's three model parts into memory and taking them out again.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "Flux2Core/LoRA/LoRAManager.h"
#include "Flux2Core/Loading/Flux2PrequantizedCheckpoint.h"
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Loading/KleinTextEncoder.h"
#include "Flux2Core/Pipeline/Flux2Pipeline.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/Utils/RuntimeBeacon.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Logging/ProgressLog.h"
#include "Tensor/Memory.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Ops.h"

namespace flux2 {

namespace fs = std::filesystem;
using tensor::Array;

namespace {

// Formats the values for the log: 128 and 256 give "[128, 256]", and an empty vector gives "[]".
std::string listText(const std::vector<int64_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

std::string modeText(TransformerQuantization::Mode mode) {
  switch (mode) {
    case TransformerQuantization::Mode::affine:
      return "affine";
    case TransformerQuantization::Mode::mxfp8:
      return "mxfp8";
    case TransformerQuantization::Mode::mxfp4:
      return "mxfp4";
    case TransformerQuantization::Mode::nvfp4:
      return "nvfp4";
  }
  return "affine";
}

// The error_code overload does not throw on a file system error, so a path that cannot be examined
// counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The hint of the not-found message when the store gives no reason.
std::string downloadHint(Flux2Model model, TransformerQuantization quantization) {
  // The quantization matters to the dev model's hint alone. The two 4B models share one download
  // name, as do the two 9B models, while the KV model has its own.
  switch (model) {
    case Flux2Model::dev:
      return "a download of transformer " + quantization.rawValue();
    case Flux2Model::klein4B:
    case Flux2Model::klein4BBase:
      return "a download of model klein-4b";
    case Flux2Model::klein9B:
    case Flux2Model::klein9BBase:
      return "a download of model klein-9b";
    case Flux2Model::klein9BKV:
      return "a download of model klein-9b-kv";
  }
  return "a download";
}

}  // namespace

// Makes the files available and marks the pipeline ready, but brings no model into memory: that is
// left to loadTextEncoder, loadTransformer and loadVAE. A failed memory check is only logged and
// does not stop the load.
void Flux2Pipeline::loadModels(const Flux2ModelDownloader::Progress& progressCallback) {
  const auto beacon = RuntimeBeacon::begin("load-models", model.rawValue());
  const auto check = memoryManager_.checkTextEncodingPhase(quantization);
  if (!check.isOk()) Flux2Debug::info("Memory warning: " + check.message());
  if (!hasRequiredModels()) downloadRequiredModels(progressCallback);
  isLoaded_ = true;
  Flux2Debug::info("Pipeline ready for generation");
}

// Never returns, which its callers in the catch blocks rely on. The kind is tested first so that
// an unrelated hub error leaves a pending cancel flag untouched, and an abort without that flag is
// passed on as the hub error it is.
void Flux2Pipeline::rethrowStoppedFetch(const platform::hub::HubError& error) {
  // The cancel flag stopped a fetch: the request ends as cancelled, and the flag is spent.
  if (error.kind() == platform::hub::HubError::Kind::aborted && cancelRequested.consume())
    throw Flux2Error::generationCancelled();
  throw error;
}

// Without a downloader this does nothing, and a missing file shows up later, when the part that
// needs it is loaded.
void Flux2Pipeline::downloadRequiredModels(const Flux2ModelDownloader::Progress& progress) {
  if (!downloader_) return;
  for (const auto& component : missingModels()) {
    // Text encoders fetch what they lack during their own load, which is why loadTextEncoder
    // handles the same hub errors.
    if (component.kind() == ModelRegistry::ModelComponent::Kind::textEncoder) continue;
    try {
      downloader_->download(component, progress);
    } catch (const platform::hub::HubError& e) {
      rethrowStoppedFetch(e);
    }
  }
}

void Flux2Pipeline::loadTextEncoder() {
  // Looks only at the encoder the current model uses, so a repeated call costs nothing.
  if (model == Flux2Model::dev ? textEncoder_ != nullptr : kleinEncoder_ != nullptr) return;
  Flux2Debug::info(memoryManager_.memorySummary());
  Flux2Debug::info("Loading text encoder for " + model.displayName() + "...");
  if (model == Flux2Model::dev) {
    loadMistralEncoder();
  } else {
    const bool nine =
        model == Flux2Model::klein9B || model == Flux2Model::klein9BBase || model == Flux2Model::klein9BKV;
    kleinEncoder_ = std::make_shared<KleinTextEncoder>(
        nine ? fluxtext::KleinVariant::klein9B : fluxtext::KleinVariant::klein4B, quantization.textEncoder);
    // The callback must only look at the flag. If it consumed it, rethrowStoppedFetch would find
    // the flag unset and report the stopped fetch as a hub error instead of a cancelled request.
    kleinEncoder_->shouldAbort = [this] { return cancelRequested.isCancelled(); };
    try {
      kleinEncoder_->load(kleinEncoderPath_);
    } catch (const platform::hub::HubError& e) {
      // Dropped before the error leaves, since the check at the top of this method takes any
      // non-null encoder for a loaded one and would skip the next attempt.
      kleinEncoder_.reset();
      rethrowStoppedFetch(e);
    } catch (...) {
      kleinEncoder_.reset();
      throw;
    }
  }
  Flux2Debug::info(memoryManager_.memorySummary());
}

// May be called with no encoder loaded: the cleanup still runs, and for the dev model the pause as
// well.
void Flux2Pipeline::unloadTextEncoder() {
  Flux2Debug::info("Unloading text encoder...");
  if (model == Flux2Model::dev) {
    unloadMistralEncoder();
  } else {
    if (kleinEncoder_) kleinEncoder_->unload();
    kleinEncoder_.reset();
  }
  memoryManager_.fullCleanup();
  Flux2Debug::info(memoryManager_.memorySummary());
  if (model == Flux2Model::dev) {
    // The large Mistral encoder's memory is handed back by the system with a delay.
    Flux2Debug::info("Waiting for memory reclamation (Dev model)...");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    memoryManager_.fullCleanup();
  }
}

// Does nothing when a transformer is already held. To pick up another quantization or other
// weights, call unloadTransformer first.
void Flux2Pipeline::loadTransformer() {
  if (transformer_) return;
  tensor::memory::resetPeakMemory();
  Flux2Debug::info(memoryManager_.memorySummary());
  Flux2Debug::info("Loading transformer for " + model.displayName() + "...");
  const auto component = transformerComponent();
  const auto folder = Flux2ModelDownloader::findModelPath(component);
  if (!folder) {
    const auto reason = Flux2ModelDownloader::unavailableReason(component);
    throw Flux2Error::modelNotLoaded(model.displayName() + " transformer weights not found. " +
                                     reason.value_or("Needs " + downloadHint(model, quantization.transformer)));
  }
  platform::logging::ProgressLog::loading("transformer", *folder);
  const auto config = Flux2TransformerConfig::ofWeights(*folder, model.transformerConfig());
  // Assigned before any weights exist because loadTransformerWeights fills the member itself. From
  // here until the weights are in, a failure has to take it away again.
  transformer_ = std::make_shared<Flux2Transformer2DModel>(config, memoryOptimization);
  // Whole or not at all: a transformer left half loaded would compute with the weights it lacks.
  try {
    loadTransformerWeights(config, *folder);
  } catch (...) {
    // Used instead of a plain reset because loadTransformerWeights may already have set the source
    // path and the flags, and these must not outlive the model they describe.
    unloadTransformer();
    throw;
  }
  Flux2Debug::info(memoryManager_.memorySummary());
  Flux2Debug::info(std::string("Transformer loaded successfully") +
                   (transformerLoadedFromPrequantized_ ? " (pre-quantized checkpoint)" : ""));
}

// Fills the empty transformer_ in a fixed order: base weights first, from a pre-quantized
// checkpoint or else from the raw files, then the LoRAs on top, then evaluation. Merging earlier
// would let the base weights overwrite the LoRAs.
void Flux2Pipeline::loadTransformerWeights(const Flux2TransformerConfig& config, const fs::path& folder) {
  Flux2Debug::info("Memory optimization: " + memoryOptimization.description());
  transformerSourcePath_ = folder;
  transformerHasMergedLoRAs_ = false;

  const TransformerQuantization q = quantization.transformer;
  const bool quantize = q != TransformerQuantization::bf16;
  bool prequantized = false;
  // With bf16 there is nothing quantized to look for, so the raw weights are read directly.
  if (quantize && !skipPrequantizedCheckpoint_) {
    const MemoryOptimizationConfig optimization = memoryOptimization;
    prequantized = Flux2PrequantizedCheckpoint::load(
        *transformer_,
        [config, optimization] { return std::make_shared<Flux2Transformer2DModel>(config, optimization); }, folder, q,
        "transformer");
    if (prequantized) memoryManager_.fullCleanup();
  }
  // Set for both outcomes, so the value of an earlier load cannot linger.
  transformerLoadedFromPrequantized_ = prequantized;

  if (!prequantized) {
    Flux2Debug::info("Loading transformer weights from disk...");
    Flux2Debug::info("Applying weights to model...");
    if (quantize) {
      Flux2Debug::info("Quantizing transformer on-the-fly to " + std::to_string(q.bits()) +
                       "-bit (groupSize=" + std::to_string(q.groupSize()) + ", mode=" + modeText(q.mode()) + ")...");
      Flux2Debug::info(memoryManager_.memorySummary());
    }
    // Reads, maps, applies and (for every quantization but bf16) quantizes one block at a time.
    Flux2WeightLoader::loadTransformer(folder, *transformer_, q);
    memoryManager_.fullCleanup();
    Flux2Debug::info("Raw weights released from memory");
    if (quantize) {
      Flux2Debug::info(memoryManager_.memorySummary());
      Flux2Debug::info("Transformer quantized to QuantizedLinear (" + std::to_string(q.bits()) + "-bit, " +
                       modeText(q.mode()) + ")");
    }
  }

  // A LoRA stays registered after its weights have been merged and cleared. Load one, merge it,
  // then unload and reload the transformer: the count is still 1 but no layer paths are left, so
  // there is nothing to merge and only the warning remains.
  if (loraManager_ && loraManager_->count() > 0) {
    if (!loraManager_->loadedLayerPaths().empty()) {
      mergeRegisteredLoRAs();
    } else {
      Flux2Debug::warning("[LoRA] " + std::to_string(loraManager_->count()) +
                          " LoRA(s) registered but their weights were already fused into a previous transformer "
                          "instance and cleared \u2014 the reloaded transformer has NO LoRA applied. Reload the LoRA "
                          "adapters to re-merge.");
    }
  }
  // Forces pending work on the weights now, inside the caller's try block, so that a failure drops
  // the transformer here instead of surfacing in the first denoising step.
  tensor::nn::evalTree(transformer_->parameters());
}

void Flux2Pipeline::mergeRegisteredLoRAs() {
  tensor::memory::resetPeakMemory();
  Flux2Debug::info("[LoRA] Before merge:");
  Flux2Debug::info(memoryManager_.memorySummary());
  Flux2WeightLoader::mergeLoRAWeights(*loraManager_, *transformer_);
  // The weights now live in the transformer. If the manager kept them, the next merge would add
  // them a second time.
  loraManager_->clearWeightsAfterFusion();
  transformerHasMergedLoRAs_ = true;
  memoryManager_.fullCleanup();
  Flux2Debug::info("[LoRA] After merge:");
  Flux2Debug::info(memoryManager_.memorySummary());
}

// Registers a LoRA and, if a transformer is in memory, merges it at once. Otherwise its weights
// wait in the manager until loadTransformerWeights merges them.
LoRAInfo Flux2Pipeline::loadLoRA(const LoRAConfig& config) {
  if (!loraManager_) loraManager_ = std::make_shared<LoRAManager>();
  const LoRAInfo info = loraManager_->loadLoRA(config);
  if (config.schedulerOverrides && config.schedulerOverrides->hasOverrides()) {
    const SchedulerOverrides& o = *config.schedulerOverrides;
    // The latest LoRA with overrides replaces those of an earlier one completely, while a LoRA
    // without overrides leaves them in force.
    loraSchedulerOverrides_ = o;
    Flux2Debug::info("[LoRA] Scheduler overrides detected:");
    if (o.customSigmas) Flux2Debug::info("  - Custom sigmas: " + std::to_string(o.customSigmas->size()) + " values");
    if (o.numSteps) Flux2Debug::info("  - Recommended steps: " + std::to_string(*o.numSteps));
    if (o.guidance) Flux2Debug::info("  - Recommended guidance: " + fluxtext::json::formatFloat(*o.guidance));
  }
  if (info.targetModel != LoRAInfo::TargetModel::unknown) {
    // Every model that is neither dev nor 4B counts as klein9B, the KV model included.
    const LoRAInfo::TargetModel family = model == Flux2Model::dev ? LoRAInfo::TargetModel::dev
                                         : (model == Flux2Model::klein4B || model == Flux2Model::klein4BBase)
                                             ? LoRAInfo::TargetModel::klein4B
                                             : LoRAInfo::TargetModel::klein9B;
    // A mismatch is only logged, and the merge below still goes ahead. An unknown target is not
    // compared at all.
    if (info.targetModel != family) {
      Flux2Debug::info("[LoRA] Warning: LoRA was trained for " + info.targetModel.rawValue() + ", but using " +
                       model.rawValue());
    }
  }
  if (transformer_) {
    // Merges everything the manager still holds. Since each merge ends by clearing the weights,
    // that is just what has been loaded since the last one.
    Flux2WeightLoader::mergeLoRAWeights(*loraManager_, *transformer_);
    loraManager_->clearWeightsAfterFusion();
    transformerHasMergedLoRAs_ = true;
  }
  return info;
}

// Removes the registration and does not touch transformer_, so a merge already made stays in its
// weights until the transformer is reloaded. The scheduler overrides go only with the last LoRA,
// whichever one set them.
void Flux2Pipeline::unloadLoRA(const std::string& name) {
  if (!loraManager_) return;
  loraManager_->unloadLoRA(name);
  if (loraManager_->count() == 0) loraSchedulerOverrides_.reset();
}

void Flux2Pipeline::unloadAllLoRAs() {
  if (loraManager_) loraManager_->unloadAll();
  loraSchedulerOverrides_.reset();
}

// Counts registrations, so it stays true after the weights have been merged and cleared.
bool Flux2Pipeline::hasLoRA() const { return loraManager_ && loraManager_->count() > 0; }

void Flux2Pipeline::loadVAE() {
  if (vae_) return;
  Flux2Debug::info("Loading VAE (" + vaeVariant.displayName() + ")...");
  const auto found = Flux2ModelDownloader::findModelPath(vaeComponent());
  if (!found) {
    const auto reason = Flux2ModelDownloader::unavailableReason(vaeComponent());
    throw Flux2Error::modelNotLoaded("VAE weights not found for variant: " + vaeVariant.rawValue() + "." +
                                     (reason ? " " + *reason : ""));
  }
  // Accepts both a folder that holds the VAE directly and one that keeps it in a "vae" subfolder.
  const fs::path folder = present(*found / "vae") ? *found / "vae" : *found;
  platform::logging::ProgressLog::loading("VAE", folder);
  VAEConfig config = vaeVariant.vaeConfig();
  if (!present(folder / "config.json")) {
    Flux2Debug::info("VAE using preset config for " + vaeVariant.rawValue());
  } else {
    // The file beside the weights replaces the variant's preset entirely, so the layers are built
    // from the description that came with those weights.
    config = VAEConfig::load((folder / "config.json").string());
    Flux2Debug::info(
        "VAE config loaded from config.json (decoder channels: " + listText(config.effectiveDecoderChannels()) + ")");
  }
  vae_ = std::make_shared<AutoencoderKLFlux2>(config);
  // Whole or not at all, as the transformer.
  try {
    const fs::path single = folder / "diffusion_pytorch_model.safetensors";
    fs::path source = folder;
    if (present(single)) {
      Flux2Debug::info("Loading VAE weights from diffusion_pytorch_model.safetensors");
      source = single;
    }
    // The source is the single file when it exists, and otherwise the whole folder, which is left
    // to the loader to read.
    Flux2WeightLoader::applyVAEWeights(Flux2WeightLoader::loadWeights(source), *vae_);
    if (vaeHalfPrecision) {
      tensor::nn::Parameters half;
      for (const auto& [key, a] : vae_->parameters()) {
        // Only float32 parameters are converted. Those of another type are left out of the update
        // and keep their values.
        if (a.dtype() == tensor::float32) half[key] = tensor::astype(a, tensor::bfloat16);
      }
      vae_->update(half);
    } else {
      vae_->allowBf16Products();
    }
    // Evaluated inside the try block so that a late failure still resets vae_. Otherwise the null
    // check at the top would take a broken VAE for a loaded one.
    tensor::nn::evalTree(vae_->parameters());
  } catch (...) {
    vae_.reset();
    throw;
  }
  Flux2Debug::info("VAE loaded successfully (" + vaeVariant.displayName() +
                   ", decoder: " + listText(config.effectiveDecoderChannels()) + ")");
}

void Flux2Pipeline::ensureVAELoaded() { loadVAE(); }

void Flux2Pipeline::unloadTransformer() {
  // The compiled forward and its key go with the model, so that the next transformer is never run
  // through a function built for this one.
  compiledForward_ = nullptr;
  compiledForwardKey_.reset();
  transformer_.reset();
  transformerSourcePath_.reset();
  transformerHasMergedLoRAs_ = false;
  transformerLoadedFromPrequantized_ = false;
  // Comes after the resets, because memory can only leave the cache once the model has let go of
  // it.
  memoryManager_.clearCache();
}

// Drops the three model parts but keeps registered LoRAs and their scheduler overrides. For the
// dev model it includes the half-second pause of unloadTextEncoder.
void Flux2Pipeline::clearAll() {
  unloadTextEncoder();
  unloadTransformer();
  vae_.reset();
  isLoaded_ = false;
  memoryManager_.fullCleanup();
}

}  // namespace flux2
