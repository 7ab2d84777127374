#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Flux2Core/Training/CachedTrainingData.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Platform/Image/RgbImage.h"
#include "Tensor/Array.h"

namespace flux2 {

class AutoencoderKLFlux2;
class Flux2Transformer2DModel;
class TrainingTextEncoder;

// The cases of preparing training data: each makes a Flux2Error of its kind.
struct LoRATrainingHelperError {
  static Flux2Error failedToLoadImage(const std::string& what);
  static Flux2Error failedToEncode(const std::string& what);
  static Flux2Error invalidDimensions(int64_t width, int64_t height);
};

// Turns captioned images into the trainer's inputs (one latent per image, one embedding per
// distinct caption) and loads the transformer that a run adapts. Every route works strictly one
// step after another; the memory-separated route never needs the VAE and the text encoder at
// the same time.
struct LoRATrainingHelper {
  struct TrainingImage {
    std::string filename;
    platform::RgbImage image;
    std::string caption;
  };
  struct PreparedData {
    std::vector<CachedLatentEntry> latents;
    CachedEmbeddings embeddings;
  };
  using Progress = std::function<void(int64_t done, int64_t total)>;
  using PhaseProgress = std::function<void(const std::string& phase, int64_t done, int64_t total)>;
  using DownloadProgress = std::function<void(double fraction, const std::string& message)>;
  using TextEncoderCallback = std::function<tensor::Array(const std::string& text)>;
  using VAELoader = std::function<std::shared_ptr<AutoencoderKLFlux2>()>;
  using TextEncoderLoader = std::function<std::shared_ptr<TrainingTextEncoder>()>;

  static PreparedData prepareTrainingData(const std::vector<TrainingImage>& images, const AutoencoderKLFlux2& vae,
                                          TrainingTextEncoder& textEncoder,
                                          const std::optional<std::string>& triggerWord = std::nullopt,
                                          std::optional<int64_t> maxResolution = std::nullopt,
                                          const Progress& progress = nullptr);
  // Decodes every file first; an unreadable one fails with failedToLoadImage before any encoding.
  static PreparedData prepareTrainingData(const std::vector<std::pair<std::filesystem::path, std::string>>& fromFiles,
                                          const AutoencoderKLFlux2& vae, TrainingTextEncoder& textEncoder,
                                          const std::optional<std::string>& triggerWord = std::nullopt,
                                          std::optional<int64_t> maxResolution = std::nullopt,
                                          const Progress& progress = nullptr);
  static PreparedData prepareTrainingDataMemoryOptimized(const std::vector<TrainingImage>& images,
                                                         const VAELoader& vaeLoader,
                                                         const TextEncoderLoader& textEncoderLoader,
                                                         const std::optional<std::string>& triggerWord = std::nullopt,
                                                         std::optional<int64_t> maxResolution = std::nullopt,
                                                         const PhaseProgress& progress = nullptr);

  // The bf16 base weights of the model, found in the model store or downloaded.
  static std::shared_ptr<Flux2Transformer2DModel> loadTransformerForTraining(
      Flux2Model modelType, const DownloadProgress& progress = nullptr);
  static std::shared_ptr<Flux2Transformer2DModel> loadTransformerForTraining(Flux2Model modelType,
                                                                             const std::filesystem::path& weightsPath);

  // Sides of at least 256, floored to multiples of 16, after an optional shrink to fit
  // maxResolution; the same image when nothing changes.
  static platform::RgbImage resizeToValidDimensions(const platform::RgbImage& image,
                                                    std::optional<int64_t> maxResolution);
  // The caption the embedding is made for: "<trigger>, <caption>" with a non-empty trigger word.
  static std::string finalCaption(const std::string& caption, const std::optional<std::string>& triggerWord);

  // Loads the encoder when needed, then encodes.
  static TextEncoderCallback createTextEncoderClosure(std::shared_ptr<TrainingTextEncoder> textEncoder);
  // Obtains an encoder from the loader on first use, and again whenever the one it holds has
  // been unloaded elsewhere. Not for two callers at once.
  static TextEncoderCallback createLazyTextEncoderClosure(TextEncoderLoader loader);

  static double estimateMemoryGB(Flux2Model modelType, int64_t imageCount, std::pair<int64_t, int64_t> averageSize);
  static void enableDebugMode();
  static void disableDebugMode();

  // [1, 3, H, W] in −1…1 and its normalised latent [C, H/8, W/8].
  static tensor::Array pixelTensor(const platform::RgbImage& image);
  static tensor::Array encodeImageToLatent(const tensor::Array& pixels, const AutoencoderKLFlux2& vae);
};

}  // namespace flux2
