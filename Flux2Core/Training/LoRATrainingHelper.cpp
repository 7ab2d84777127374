/*
 * Prepares what LoRA training reads: image latents, caption embeddings and the transformer itself.
 * Images are resized to sides the model accepts and encoded by the VAE, while captions get the
 * trigger word in front and are encoded once per distinct text. Preparation comes in two forms,
 * one interleaving both encoders image by image and one finishing the latents before the text
 * encoder is loaded. The closures at the end hand out text encoding on demand, loading an encoder
 * when it is needed.
 */
#include "Flux2Core/Training/LoRATrainingHelper.h"

#include "Flux2Core/Configuration/MemoryOptimizationConfig.h"
#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Loading/Flux2ModelDownloader.h"
#include "Flux2Core/Loading/Flux2WeightLoader.h"
#include "Flux2Core/Loading/TrainingTextEncoder.h"
#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Training/Data/TrainingImages.h"
#include "Flux2Core/Transformer/Flux2Transformer2DModel.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Flux2Core/VAE/VAEImageConversion.h"
#include "Tensor/Memory.h"
#include "Tensor/NN/Gradients.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

namespace fs = std::filesystem;
using tensor::Array;
using H = LoRATrainingHelper;

Flux2Error LoRATrainingHelperError::failedToLoadImage(const std::string& what) {
  return {Flux2Error::Kind::failedToLoadImage, "Failed to load image: " + what};
}
Flux2Error LoRATrainingHelperError::failedToEncode(const std::string& what) {
  return {Flux2Error::Kind::failedToEncode, "Failed to encode: " + what};
}
Flux2Error LoRATrainingHelperError::invalidDimensions(int64_t width, int64_t height) {
  return {Flux2Error::Kind::invalidDimensions,
          "Invalid dimensions " + std::to_string(width) + "x" + std::to_string(height) + ". Must be at least 256x256."};
}

namespace {

void log(const std::string& message) { Flux2Debug::info("[LoRATrainingHelper] " + message); }

// Takes the recorded size from the latent, at eight pixels per latent cell, so it describes the
// resized image and not the source: a latent 64 wide is stored as 512. The last axis is the width
// and the one before it the height.
CachedLatentEntry latentEntry(const H::TrainingImage& image, const AutoencoderKLFlux2& vae,
                              std::optional<int64_t> maxResolution) {
  const auto resized = H::resizeToValidDimensions(image.image, maxResolution);
  const Array latent = H::encodeImageToLatent(H::pixelTensor(resized), vae);
  return {image.filename, latent, 8 * latent.shape(-1), 8 * latent.shape(-2), std::nullopt};
}

}  // namespace

// The result is also the key of the embeddings map, so a lookup has to build the caption with the
// same trigger word. An empty trigger word counts as none and adds no stray comma.
std::string H::finalCaption(const std::string& caption, const std::optional<std::string>& triggerWord) {
  if (triggerWord && !triggerWord->empty()) return *triggerWord + ", " + caption;
  return caption;
}

// Shrinks to fit maxResolution with the aspect ratio kept, then rounds the sides down to multiples
// of 16. With a limit of 1024, 2048×1000 is scaled by 0.5 to 1024×500 and ends as 1024×496,
// slightly stretched. Images within the limit are not enlarged to reach it.
platform::RgbImage H::resizeToValidDimensions(const platform::RgbImage& image, std::optional<int64_t> maxResolution) {
  int64_t w = image.width, h = image.height;
  if (maxResolution && (w > *maxResolution || h > *maxResolution)) {
    const double s = std::min(double(*maxResolution) / double(h), double(*maxResolution) / double(w));
    w = int64_t(s * double(w));
    h = int64_t(s * double(h));
  }
  // Sides under 272 become 256, which covers both rounding down from 256 to 271 and raising
  // smaller sides. This minimum wins over a lower maxResolution.
  auto valid = [](int64_t side) { return side < 272 ? int64_t(256) : side / 16 * 16; };
  w = valid(w);
  h = valid(h);
  if (w == image.width && h == image.height) return image;
  return TrainingImages::stretched(image, int(w), int(h));
}

Array H::pixelTensor(const platform::RgbImage& image) { return VAEImageConversion::preprocessImageForVAE(image); }

Array H::encodeImageToLatent(const Array& pixels, const AutoencoderKLFlux2& vae) {
  Array latent = LatentUtils::normalizeFlux2Latents(vae.encode(pixels, true));
  // Evaluated before it is returned, so the encoding work is done per image and does not pile up
  // until the latents are first read.
  latent.eval();
  // Drops the batch axis of the single image, so cached entries can be stacked into batches later.
  return tensor::squeeze(latent, 0);
}

// Latents follow the order of the images, one for each, while embeddings are shared by images
// whose final captions match. The text encoder is loaded at the first caption that needs encoding,
// so it is in memory together with the VAE, and an empty list loads nothing.
H::PreparedData H::prepareTrainingData(const std::vector<TrainingImage>& images, const AutoencoderKLFlux2& vae,
                                       TrainingTextEncoder& textEncoder, const std::optional<std::string>& triggerWord,
                                       std::optional<int64_t> maxResolution, const Progress& progress) {
  PreparedData data;
  const int64_t total = int64_t(images.size());
  for (int64_t k = 1; k <= total; ++k) {
    const auto& image = images[size_t(k - 1)];
    data.latents.push_back(latentEntry(image, vae, maxResolution));
    const std::string caption = finalCaption(image.caption, triggerWord);
    if (!data.embeddings.count(caption)) {
      if (!textEncoder.isLoaded()) textEncoder.load();
      data.embeddings.emplace(caption, CachedEmbeddingEntry{caption, textEncoder.encodeForTraining(caption)});
    }
    if (progress) progress(k, total);
    // Counting from 1 lets the progress end at total and clears the cache after images 10, 20 and
    // so on.
    if (k % 10 == 0) tensor::memory::clearCache();
  }
  return data;
}

// Decodes the whole list before encoding starts, so an unreadable file throws before time is spent
// on the models, at the cost of holding the decoded images together.
H::PreparedData H::prepareTrainingData(const std::vector<std::pair<fs::path, std::string>>& fromFiles,
                                       const AutoencoderKLFlux2& vae, TrainingTextEncoder& textEncoder,
                                       const std::optional<std::string>& triggerWord,
                                       std::optional<int64_t> maxResolution, const Progress& progress) {
  std::vector<TrainingImage> images;
  for (const auto& [file, caption] : fromFiles) {
    auto decoded = TrainingImages::decode(file);
    if (!decoded || !decoded->valid()) throw LoRATrainingHelperError::failedToLoadImage(file.filename().string());
    images.push_back({file.filename().string(), std::move(*decoded), caption});
  }
  return prepareTrainingData(images, vae, textEncoder, triggerWord, maxResolution, progress);
}

// Takes loaders instead of models so that the text encoder is not created until the latents are
// finished. Progress totals change with the phase: ten images sharing three captions count to 10
// for latents and to 3 for embeddings.
H::PreparedData H::prepareTrainingDataMemoryOptimized(const std::vector<TrainingImage>& images,
                                                      const VAELoader& vaeLoader,
                                                      const TextEncoderLoader& textEncoderLoader,
                                                      const std::optional<std::string>& triggerWord,
                                                      std::optional<int64_t> maxResolution,
                                                      const PhaseProgress& progress) {
  auto report = [&](const std::string& phase, int64_t done, int64_t total) {
    if (progress) progress(phase, done, total);
  };
  const int64_t n = int64_t(images.size());
  PreparedData data;

  report("Loading VAE...", 0, n);
  const auto vae = vaeLoader();
  // Evaluates the weights up front, so their loading is not counted into the first image.
  tensor::nn::evalTree(vae->parameters());
  report("Encoding latents", 0, n);
  for (int64_t k = 1; k <= n; ++k) {
    data.latents.push_back(latentEntry(images[size_t(k - 1)], *vae, maxResolution));
    report("Encoding latents", k, n);
    if (k % 5 == 0) tensor::memory::clearCache();
  }
  tensor::memory::clearCache();
  log("VAE phase complete, memory released");

  report("Loading text encoder...", 0, n);
  const auto encoder = textEncoderLoader();
  std::vector<std::string> captions;
  for (const auto& image : images) {
    const std::string caption = finalCaption(image.caption, triggerWord);
    // Collects distinct captions first, in order of appearance, because the total must be known
    // before the embedding phase reports its progress.
    if (std::find(captions.begin(), captions.end(), caption) == captions.end()) captions.push_back(caption);
  }
  const int64_t u = int64_t(captions.size());
  report("Encoding embeddings", 0, u);
  for (int64_t k = 1; k <= u; ++k) {
    const auto& caption = captions[size_t(k - 1)];
    data.embeddings.emplace(caption, CachedEmbeddingEntry{caption, encoder->encodeForTraining(caption)});
    report("Encoding embeddings", k, u);
    if (k % 3 == 0) tensor::memory::clearCache();
  }
  encoder->unload();
  tensor::memory::clearCache();
  log("Text encoder phase complete, memory released");
  report("Ready", n, n);
  return data;
}

// Prefers weights already on disk and downloads them otherwise. A model without a training variant
// and a download that yields no path end in the same error.
std::shared_ptr<Flux2Transformer2DModel> H::loadTransformerForTraining(Flux2Model modelType,
                                                                       const DownloadProgress& progress) {
  const auto variant = ModelRegistry::TransformerVariant::trainingVariant(modelType);
  if (!variant) throw LoRATrainingHelperError::failedToEncode("Failed to find or download transformer");
  const auto component = ModelRegistry::ModelComponent::transformer(*variant);
  std::optional<fs::path> weights =
      Flux2ModelDownloader::findModelPath(component, Flux2ModelDownloader::location(component));
  if (!weights) {
    log("Downloading transformer...");
    weights = Flux2ModelDownloader().download(component, progress ? progress : Flux2ModelDownloader::Progress{});
  }
  if (!weights) throw LoRATrainingHelperError::failedToEncode("Failed to find or download transformer");
  return loadTransformerForTraining(modelType, *weights);
}

// The configuration is derived from the weights file, starting from the model type's own, and must
// be settled before the transformer is built, since the weights are then applied to that
// structure.
std::shared_ptr<Flux2Transformer2DModel> H::loadTransformerForTraining(Flux2Model modelType,
                                                                       const fs::path& weightsPath) {
  const Flux2Model base = modelType.trainingVariant();
  auto transformer = std::make_shared<Flux2Transformer2DModel>(
      Flux2TransformerConfig::ofWeights(weightsPath, modelType.transformerConfig()),
      MemoryOptimizationConfig::aggressive);
  log("Loading transformer with aggressive memory optimization");
  auto weights = Flux2WeightLoader::loadWeights(weightsPath);
  Flux2WeightLoader::applyTransformerWeights(weights, *transformer);
  tensor::nn::evalTree(transformer->parameters());
  tensor::memory::clearCache();
  log("Transformer loaded: " + base.displayName());
  return transformer;
}

// The closure shares ownership of the encoder, so it stays valid after the caller lets go, and it
// loads the encoder again if it was unloaded between calls.
H::TextEncoderCallback H::createTextEncoderClosure(std::shared_ptr<TrainingTextEncoder> textEncoder) {
  return [textEncoder](const std::string& text) {
    if (!textEncoder->isLoaded()) textEncoder->load();
    return textEncoder->encodeForTraining(text);
  };
}

H::TextEncoderCallback H::createLazyTextEncoderClosure(TextEncoderLoader loader) {
  // The encoder sits in a shared slot because std::function copies its target: copies of the
  // closure then use one encoder instead of loading their own.
  auto cached = std::make_shared<std::shared_ptr<TrainingTextEncoder>>();
  return [cached, loader = std::move(loader)](const std::string& text) {
    if (*cached && (*cached)->isLoaded()) return (*cached)->encodeForTraining(text);
    Flux2Debug::info("[LazyTextEncoderCache] Loading text encoder for DOP...");
    *cached = loader();
    if (!(*cached)->isLoaded()) (*cached)->load();
    return (*cached)->encodeForTraining(text);
  };
}

// Adds a fixed base per model to two amounts that grow with the image count. For klein4B with 100
// images of 1024×1024, latents take 2 MiB each, about 0.2 GB, and the flat 15 MiB per image adds
// about 1.46, giving roughly 26.7 with the base of 25.
double H::estimateMemoryGB(Flux2Model modelType, int64_t imageCount, std::pair<int64_t, int64_t> averageSize) {
  const float base = modelType == Flux2Model::dev                                                 ? 60.0f
                     : (modelType == Flux2Model::klein4B || modelType == Flux2Model::klein4BBase) ? 25.0f
                                                                                                  : 50.0f;
  const float n = float(imageCount);
  const float latents =
      float(averageSize.first) / 8.0f * (float(averageSize.second) / 8.0f) * 32.0f * 4.0f * n / 1073741824.0f;
  const float perImage = n * 15728640.0f / 1073741824.0f;
  return double(base + latents + perImage);
}

void H::enableDebugMode() { Flux2Debug::enableDebugMode(); }
void H::disableDebugMode() { Flux2Debug::setNormalMode(); }

}  // namespace flux2
