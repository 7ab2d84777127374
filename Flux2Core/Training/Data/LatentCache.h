#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Flux2Core/Training/Configuration/LoRATrainingConfig.h"
#include "Flux2Core/Training/Data/TrainingDataset.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Array.h"

namespace flux2 {

class AutoencoderKLFlux2;

// The cases of the latent cache: each makes a Flux2Error of its kind.
struct LatentCacheError {
  static Flux2Error latentNotCached(const std::string& filename);
  static Flux2Error failedToSave(const std::string& filename);
  static Flux2Error failedToLoad(const std::string& filename);
};

// A record of one cached latent for hosts that keep them in lists.
struct CachedLatent {
  std::string filename;
  std::string caption;
  tensor::Array latent;
  int64_t imageSize = 0;
};

struct CacheStatistics {
  int64_t memoryCacheCount = 0;
  int64_t diskCacheCount = 0;
  float diskCacheSizeMB = 0;
  std::string summary() const;
};

// Normalised VAE latents of a dataset's images, kept in memory and as safetensors files
// "<stem>_<W>x<H>_latent_v2.safetensors" (one tensor "latent", [C, H/8, W/8]) so that a later
// run over the same images and sizes skips the VAE. Control images of image-to-image training go
// to ".control_latent_cache" beside the cache folder. Files are keyed by name and size only: a
// changed image keeps its old latent until the cache is cleared. Each file is written through a
// temporary file and a rename, so an interrupted run leaves no half-written latent behind.
class LatentCache {
 public:
  using Progress = std::function<void(int64_t done, int64_t total)>;

  // The folder defaults to ".latent_cache" inside the dataset folder; it is created when missing
  // (a failure shows later, when a latent is written).
  LatentCache(const LoRATrainingConfig& config, std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
              bool useMemoryCache = true);

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
  std::filesystem::path controlCacheDirectory() const;
  bool useMemoryCache() const { return useMemoryCache_; }

  // Whether the latent at imageSize × imageSize is held (existence of the file is enough).
  bool isCached(const std::string& filename) const;
  std::optional<tensor::Array> getLatent(const std::string& filename, std::optional<int64_t> width = std::nullopt,
                                         std::optional<int64_t> height = std::nullopt);
  void saveLatent(const tensor::Array& latent, const std::string& filename, std::optional<int64_t> width = std::nullopt,
                  std::optional<int64_t> height = std::nullopt);
  // Empties the memory map and removes every ".safetensors" file of the cache folder.
  void clearCache();
  void clearMemoryCache();

  // Encodes what is not on disk yet, grouped by size in runs of at most four; returns the number
  // of samples cached or encoded.
  int64_t preEncodeDataset(const TrainingDataset& dataset, const AutoencoderKLFlux2& vae,
                           const Progress& progress = nullptr);
  // [B, C, h, w] for the batch; missing latents are encoded when a VAE is given, else
  // latentNotCached.
  tensor::Array getLatents(const TrainingBatch& batch, const AutoencoderKLFlux2* vae = nullptr);
  // Control latents by target stem, at each target's training size (control images stretched).
  std::map<std::string, tensor::Array> preEncodeControlImages(const std::filesystem::path& controlPath,
                                                              const TrainingDataset& targetDataset,
                                                              const AutoencoderKLFlux2& vae,
                                                              const Progress& progress = nullptr);
  CacheStatistics getStatistics() const;

  static std::string memoryKey(const std::string& filename, int64_t width, int64_t height);
  std::filesystem::path latentFile(const std::string& filename, int64_t width, int64_t height) const;
  std::filesystem::path controlLatentFile(const std::string& stem, int64_t width, int64_t height) const;
  // Images [B, H, W, 3] in 0…1 → normalised latents [B, C, H/8, W/8], sampled from the posterior.
  static tensor::Array encode(const AutoencoderKLFlux2& vae, const tensor::Array& images);

 private:
  static std::optional<tensor::Array> readLatentFile(const std::filesystem::path& file);
  static void writeLatentFile(const std::filesystem::path& file, const tensor::Array& latent);

  std::filesystem::path cacheDirectory_;
  LoRATrainingConfig config_;
  std::map<std::string, tensor::Array> memoryCache_;
  bool useMemoryCache_;
};

}  // namespace flux2
