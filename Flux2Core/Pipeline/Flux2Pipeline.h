#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Configuration/MemoryConfig.h"
#include "Flux2Core/Configuration/MemoryOptimizationConfig.h"
#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Configuration/Quantization.h"
#include "Flux2Core/LoRA/LoRAConfig.h"
#include "Flux2Core/LoRA/LoRAInfo.h"
#include "Flux2Core/Loading/Flux2ModelDownloader.h"
#include "Flux2Core/Pipeline/PixelImage.h"
#include "Flux2Core/Scheduler/FlowMatchEulerScheduler.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/Utils/Flux2MemoryManager.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Flux2Core/VAE/VAETiling.h"
#include "Platform/Image/RgbImage.h"
#include "Platform/Serving/CancellationToken.h"
#include "Tensor/Array.h"
#include "Tensor/Transforms.h"

namespace platform::hub {
class HubError;
}

namespace flux2 {

class KleinTextEncoder;
class Flux2TextEncoder;
class LoRAManager;

// Text-to-image, or image-to-image steered by reference images.
struct Flux2GenerationMode {
  static Flux2GenerationMode textToImage() { return {}; }
  static Flux2GenerationMode imageToImage(std::vector<platform::RgbImage> images) {
    Flux2GenerationMode m;
    m.isImageToImage = true;
    m.images = std::move(images);
    return m;
  }

  bool isImageToImage = false;
  std::vector<platform::RgbImage> images;  // image-to-image only
};

// What the step hook learns about the step just taken.
struct Flux2StepContext {
  int64_t stepIdx = 0;  // zero-based
  int64_t totalSteps = 0;
  float sigma = 0;      // where the step started
  float sigmaNext = 0;  // where it moved to
  int64_t height = 0;   // generation size in pixels, after rounding
  int64_t width = 0;
  bool isI2I = false;
};

struct Flux2GenerationResult {
  platform::RgbImage image;
  std::string usedPrompt;  // what was encoded, after interpretation and upsampling
  bool wasUpsampled = false;
  std::string originalPrompt;
};

// Step number (1-based) and step total.
using Flux2ProgressCallback = std::function<void(int64_t step, int64_t total)>;
// Step number (1-based) and the preview image.
using Flux2CheckpointCallback = std::function<void(int64_t step, const platform::RgbImage& preview)>;
// Latents after a step and the step's context; returns the latents to continue with.
using Flux2StepHook = std::function<tensor::Array(const tensor::Array& latents, const Flux2StepContext& context)>;

// Everything a generation request takes besides its mode and prompt. The entry operations fix
// some of these (see each); generateWithResult takes them all.
struct Flux2GenerationParameters {
  std::optional<std::vector<std::string>> interpretImagePaths;  // image files folded into the prompt
  // Pixels; absent: 1024 for text-to-image, the first reference's size for image-to-image.
  std::optional<int64_t> height;
  std::optional<int64_t> width;
  int64_t steps = 4;
  float guidance = 1.0f;
  std::optional<uint64_t> seed;  // absent: the random generator's running state
  bool upsamplePrompt = false;
  std::optional<tensor::Array> precomputedEmbeddings;  // [1, L, D] in place of text encoding
  // Preview every this many steps, but after the last one, whose image is the result.
  std::optional<int64_t> checkpointInterval;
  int64_t maxReferencePixels = 1048576;                // pixel budget per reference image
  std::optional<tensor::Array> initLatents;            // packed [1, N, 128] latents of an init image
  float strength = 1.0f;                               // share of the schedule run from initLatents
  Flux2ProgressCallback onProgress;
  Flux2CheckpointCallback onCheckpoint;
  Flux2StepHook onStep;
};

// How an inpainting mask marks the region to repaint.
enum class Flux2MaskConvention {
  grayscaleWhiteInpaint,   // white pixels of a gray image: value gray / 255
  alphaTransparentInpaint  // transparent pixels: value 1 − alpha / 255
};

// One FLUX.2 model, quantization, VAE variant and text-model folder turned into images. The
// pipeline loads its parts in phases (text encoder, then transformer and VAE), keeps at most one
// large part resident during a request where it can, and frees them on request. One request at a
// time; only cancelRequested may be written from another thread.
class Flux2Pipeline {
 public:
  Flux2Pipeline(Flux2Model model, Flux2QuantizationConfig quantization,
                std::optional<MemoryOptimizationConfig> memoryOptimization = std::nullopt,
                ModelRegistry::VAEVariant vaeVariant = ModelRegistry::VAEVariant::standard,
                std::optional<std::string> hfToken = std::nullopt,
                std::optional<std::filesystem::path> kleinEncoderPath = std::nullopt);
  virtual ~Flux2Pipeline();
  Flux2Pipeline(const Flux2Pipeline&) = delete;
  Flux2Pipeline& operator=(const Flux2Pipeline&) = delete;

  const Flux2Model model;
  const Flux2QuantizationConfig quantization;
  const ModelRegistry::VAEVariant vaeVariant;
  MemoryOptimizationConfig memoryOptimization;

  // Settings, read when the operation that uses them runs.
  MemoryConfig::CacheProfile memoryProfile = MemoryConfig::CacheProfile::automatic;
  int64_t clearCacheEveryNSteps = 5;  // 0 or less: never
  bool compileDenoisingStep = false;
  bool keepTextEncoderLoaded = false;
  std::optional<VAETilingConfig> finalDecodeTiling;
  bool freeTransformerBeforeDecode = false;
  bool vaeHalfPrecision = false;
  // Set from any thread; the denoising loops clear it (consume) when they honour it.
  platform::serving::CancellationToken cancelRequested;

  bool isLoaded() const { return isLoaded_; }
  bool transformerLoadedFromPrequantized() const { return transformerLoadedFromPrequantized_; }
  bool transformerHasMergedLoRAs() const { return transformerHasMergedLoRAs_; }
  const std::optional<std::filesystem::path>& kleinEncoderPath() const { return kleinEncoderPath_; }

  // ---- Models

  ModelRegistry::ModelComponent transformerComponent() const;
  ModelRegistry::ModelComponent vaeComponent() const;
  // The transformer component when absent, then the VAE component when absent.
  std::vector<ModelRegistry::ModelComponent> missingModels() const;
  bool hasRequiredModels() const;
  // Checks memory and presence and downloads what is missing; reads no weights.
  virtual void loadModels(const Flux2ModelDownloader::Progress& progressCallback = {});
  // Frees the three parts; registered LoRA adapters and the scheduler overrides stay.
  void clearAll();
  int64_t estimatedMemoryGB() const;

  virtual void ensureVAELoaded();
  std::shared_ptr<AutoencoderKLFlux2> vaeForChains() const { return vae_; }
  tensor::Array preprocessImageForVAEPublic(const platform::RgbImage& image, int64_t targetHeight, int64_t targetWidth);

  // ---- LoRA

  // Registers an adapter (and its scheduler overrides, when it has any); merges it into the
  // resident transformer at once, else into the next one loaded. The manager's errors pass on.
  virtual LoRAInfo loadLoRA(const LoRAConfig& config);
  // Unregisters adapters; deltas already merged stay until the transformer is unloaded.
  virtual void unloadLoRA(const std::string& name);
  virtual void unloadAllLoRAs();
  bool hasLoRA() const;
  std::optional<SchedulerOverrides> activeSchedulerOverrides() const { return loraSchedulerOverrides_; }

  // Writes (or confirms) the pre-quantized checkpoint of the transformer for this model and
  // quantization beside its source weights; returns its file.
  virtual std::filesystem::path exportPrequantizedTransformer(bool allowLoRABaked = false, bool force = false);

  // ---- Generation (Flux2Error on failure; generationCancelled for an honoured cancel)

  // Text-to-image; the parameters' initLatents, strength, onStep and maxReferencePixels are not used.
  virtual platform::RgbImage generateTextToImage(const std::string& prompt,
                                                 const Flux2GenerationParameters& parameters = {});
  // As generateTextToImage, without precomputed embeddings, returning the whole result.
  virtual Flux2GenerationResult generateTextToImageWithResult(const std::string& prompt,
                                                              const Flux2GenerationParameters& parameters = {});
  // One to three references; the parameters' precomputed embeddings, initLatents, strength and
  // onStep are not used.
  virtual platform::RgbImage generateImageToImage(const std::string& prompt,
                                                  const std::vector<platform::RgbImage>& images,
                                                  const Flux2GenerationParameters& parameters = {});
  // The same with encoded images (PNG or JPEG bytes).
  virtual platform::RgbImage generateImageToImage(const std::string& prompt,
                                                  const std::vector<std::vector<uint8_t>>& imageData,
                                                  const Flux2GenerationParameters& parameters = {});
  virtual Flux2GenerationResult generateImageToImageWithResult(const std::string& prompt,
                                                               const std::vector<platform::RgbImage>& images,
                                                               const Flux2GenerationParameters& parameters = {});
  virtual Flux2GenerationResult generateImageToImageWithResult(const std::string& prompt,
                                                               const std::vector<std::vector<uint8_t>>& imageData,
                                                               const Flux2GenerationParameters& parameters = {});
  // Any mode; initLatents and strength are not used.
  virtual platform::RgbImage generate(const Flux2GenerationMode& mode, const std::string& prompt,
                                      const Flux2GenerationParameters& parameters = {});
  // The request itself, every parameter used.
  virtual Flux2GenerationResult generateWithResult(const Flux2GenerationMode& mode, const std::string& prompt,
                                                   const Flux2GenerationParameters& parameters = {});

  // The first image of encoded PNG or JPEG bytes; none when they do not decode.
  static std::optional<platform::RgbImage> cgImage(const std::vector<uint8_t>& data);

  // ---- Chain helpers

  // The packed, normalised latents [1, (H/16)·(W/16), 128] of an image at the target size, as
  // initLatents take them.
  tensor::Array encodeImageToPackedSequence(const platform::RgbImage& image, int64_t targetHeight, int64_t targetWidth,
                                            bool samplePosterior = false);
  struct ChainDimensions {
    int64_t height;
    int64_t width;
    bool operator==(const ChainDimensions&) const = default;
  };
  // Scaled under maxPixels, then each side down to a multiple of 32 (at least 32).
  static ChainDimensions resolveChainDimensions(int64_t width, int64_t height, int64_t maxPixels);
  // One value per latent token [1, (H/16)·(W/16), 1], 1 repaint and 0 keep.
  static tensor::Array packMaskForLatentBlending(const PixelImage& mask, int64_t targetHeight, int64_t targetWidth,
                                                 Flux2MaskConvention convention);

  // Runs the work once off the calling thread and hands back its result.
  template <class F>
  static auto runAtDefaultQoS(F&& work) -> decltype(work());

 protected:
  // The transformer's forward, through the compiled function when compileDenoisingStep is set.
  tensor::Array denoiseForward(Flux2Transformer2DModel& transformer, const tensor::Array& hiddenStates,
                               const tensor::Array& encoderHiddenStates, const tensor::Array& timestep,
                               const tensor::Array& guidance, const tensor::Array& imgIds, const tensor::Array& txtIds);

  virtual void downloadRequiredModels(const Flux2ModelDownloader::Progress& progress);
  // A fetch stopped by the cancel flag becomes generationCancelled; anything else is rethrown.
  [[noreturn]] void rethrowStoppedFetch(const platform::hub::HubError& error);
  virtual void loadTextEncoder();
  virtual void unloadTextEncoder();
  virtual void loadTransformer();
  virtual void loadVAE();
  virtual void unloadTransformer();

  // Reference latents [1, R, 128] and their position ids [R, 4].
  std::pair<tensor::Array, tensor::Array> encodeReferenceImages(const std::vector<platform::RgbImage>& images,
                                                                int64_t maxReferencePixels);
  // [1, 3, targetHeight, targetWidth] in [−1, 1], resized when the image has another size.
  tensor::Array preprocessImageForVAE(const platform::RgbImage& image, int64_t targetHeight, int64_t targetWidth);
  // VAE output [1, 3, H, W] to an image; none for another layout.
  std::optional<platform::RgbImage> postprocessVAEOutput(const tensor::Array& output) const;

  std::shared_ptr<Flux2TextEncoder> textEncoder_;
  std::shared_ptr<KleinTextEncoder> kleinEncoder_;
  std::shared_ptr<Flux2Transformer2DModel> transformer_;
  std::shared_ptr<AutoencoderKLFlux2> vae_;
  FlowMatchEulerScheduler scheduler_;
  Flux2MemoryManager& memoryManager_;
  std::optional<Flux2ModelDownloader> downloader_;
  std::shared_ptr<LoRAManager> loraManager_;
  std::optional<std::filesystem::path> transformerSourcePath_;
  bool skipPrequantizedCheckpoint_ = false;

 private:
  struct PhaseOneResult;
  struct LoopInputs;

  PhaseOneResult encodePrompt(const Flux2GenerationMode& mode, const std::string& prompt,
                              const Flux2GenerationParameters& parameters);
  // Which models were in memory when a request began.
  struct Loaded {
    bool textEncoder, transformer, vae;
  };
  bool textEncoderIsLoaded() const;
  // After a failed request: the text encoder unloaded as a finished request unloads it, and after
  // a failure for want of memory every model the request loaded, with the buffer cache.
  void giveBackAfterFailure(const Loaded& before, bool memoryFailure);
  // loadTransformer's work once the transformer is built: its weights read, quantized, merged.
  void loadTransformerWeights(const Flux2TransformerConfig& config, const std::filesystem::path& folder);
  // Folds the registered adapters whose matrices are still in memory into the transformer.
  void mergeRegisteredLoRAs();
  // The Mistral model's part of text encoding: the dev model's adapter, and the vision-language
  // model that describes images for either model.
  void loadMistralEncoder();
  void unloadMistralEncoder();
  std::vector<std::string> describeImagePaths(const std::vector<std::string>& paths, const std::string& context);
  std::string upsampleWithImages(const std::string& prompt, const std::vector<platform::RgbImage>& images);
  std::pair<tensor::Array, std::string> encodeWithMistral(const std::string& prompt, bool upsample);
  platform::RgbImage textToImageLoop(const LoopInputs& in);
  platform::RgbImage imageToImageLoop(const LoopInputs& in);
  // Sets the request's schedule for `tokens` output tokens; with init latents and a strength
  // below 1 it starts part-way down and blends the init latents into the noise `x` (returned).
  tensor::Array scheduleAndBlend(const Flux2GenerationParameters& parameters, int64_t tokens, tensor::Array x,
                                 const std::string& latentsName);
  // The shared tail of both loops from the denoised latents to the VAE's input.
  tensor::Array finalLatents(const tensor::Array& x, int64_t height, int64_t width) const;
  tensor::Array decodeFinal(const tensor::Array& latents);
  std::optional<platform::RgbImage> decodePreview(const tensor::Array& tokens, int64_t height, int64_t width);
  // The dtype the resident transformer computes in (that of its weights).
  tensor::Dtype transformerDtype() const;
  tensor::Array velocity(const tensor::Array& hiddenStates, const tensor::Array& embeddings,
                         const tensor::Array& timestep, const tensor::Array& guidance, const tensor::Array& imgIds,
                         const tensor::Array& txtIds);

  const std::optional<std::filesystem::path> kleinEncoderPath_;
  bool transformerLoadedFromPrequantized_ = false;
  bool transformerHasMergedLoRAs_ = false;
  std::optional<SchedulerOverrides> loraSchedulerOverrides_;
  bool isLoaded_ = false;
  tensor::ArrayFunction compiledForward_;
  std::optional<std::pair<const void*, bool>> compiledForwardKey_;  // (transformer, has guidance)
};

template <class F>
auto Flux2Pipeline::runAtDefaultQoS(F&& work) -> decltype(work()) {
  return std::async(std::launch::async, std::forward<F>(work)).get();
}

}  // namespace flux2
