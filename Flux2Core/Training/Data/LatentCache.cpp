/*
 * Turns dataset images into normalised VAE latents and hands them back from a memory map or,
 * failing that, from safetensors files. Training asks for whole batches through getLatents, which
 * falls back to the VAE for what it misses, while preEncodeDataset and preEncodeControlImages fill
 * the folders beforehand. A lookup succeeds only when name, width and height match what the writer
 * used, so both sides must take their sizes from the same bucket or from the configured square.
 * Control latents live in a folder of their own and never enter the memory map.
 */
#include "Flux2Core/Training/Data/LatentCache.h"

#include <cstdio>

#include "Flux2Core/Pipeline/LatentUtils.h"
#include "Flux2Core/Training/Data/TrainingImages.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Tensor/IO.h"
#include "Tensor/Memory.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

namespace fs = std::filesystem;
using tensor::Array;

namespace {

void log(const std::string& message) { Flux2Debug::info("[LatentCache] " + message); }

}  // namespace

Flux2Error LatentCacheError::latentNotCached(const std::string& f) {
  return {Flux2Error::Kind::latentNotCached, "Latent not cached for: " + f};
}
Flux2Error LatentCacheError::failedToSave(const std::string& f) {
  return {Flux2Error::Kind::failedToSave, "Failed to save latent for: " + f};
}
Flux2Error LatentCacheError::failedToLoad(const std::string& f) {
  return {Flux2Error::Kind::failedToLoad, "Failed to load latent for: " + f};
}

std::string CacheStatistics::summary() const {
  char size[32];
  // Two decimals are enough here, where std::to_string would print six: 1.5 gives "1.50".
  std::snprintf(size, sizeof size, "%.2f", double(diskCacheSizeMB));
  return "Latent Cache Statistics:\n  Memory cache: " + std::to_string(memoryCacheCount) +
         " entries\n  Disk cache: " + std::to_string(diskCacheCount) + " files (" + size + " MB)";
}

LatentCache::LatentCache(const LoRATrainingConfig& config, std::optional<fs::path> cacheDirectory, bool useMemoryCache)
    : cacheDirectory_(cacheDirectory ? *cacheDirectory : config.datasetPath / ".latent_cache"),
      config_(config),
      useMemoryCache_(useMemoryCache) {
  std::error_code ignored;
  fs::create_directories(cacheDirectory_, ignored);
}

// Derived from the parent of the cache folder: "set/.latent_cache" leads to
// "set/.control_latent_cache", and a custom cache folder moves the control folder along with it.
fs::path LatentCache::controlCacheDirectory() const { return cacheDirectory_.parent_path() / ".control_latent_cache"; }

std::string LatentCache::memoryKey(const std::string& filename, int64_t width, int64_t height) {
  return filename + "_" + std::to_string(width) + "x" + std::to_string(height);
}

fs::path LatentCache::latentFile(const std::string& filename, int64_t width, int64_t height) const {
  // The extension is dropped here, while memoryKey keeps it: "a.png" at 512 by 768 becomes
  // "a_512x768_latent_v2.safetensors". Files written under an older pattern are no longer found
  // once this one changes.
  return cacheDirectory_ / (CaptionParser::stem(filename) + "_" + std::to_string(width) + "x" + std::to_string(height) +
                            "_latent_v2.safetensors");
}

fs::path LatentCache::controlLatentFile(const std::string& stem, int64_t width, int64_t height) const {
  return controlCacheDirectory() /
         (stem + "_" + std::to_string(width) + "x" + std::to_string(height) + "_control_v2.safetensors");
}

std::optional<Array> LatentCache::readLatentFile(const fs::path& file) {
  auto loaded = tensor::io::loadSafetensors(file.string());
  const auto it = loaded.arrays.find("latent");
  // A file without a tensor of that name counts as absent, so callers holding a VAE encode the
  // image again and overwrite the file.
  if (it == loaded.arrays.end()) return std::nullopt;
  return it->second;
}

void LatentCache::writeLatentFile(const fs::path& file, const Array& latent) {
  tensor::io::saveSafetensors(file.string(), {{"latent", latent}});
}

bool LatentCache::isCached(const std::string& filename) const {
  const int64_t size = config_.imageSize;
  if (useMemoryCache_ && memoryCache_.count(memoryKey(filename, size, size))) return true;
  std::error_code ignored;
  // An error while looking counts as not cached.
  return fs::exists(latentFile(filename, size, size), ignored);
}

std::optional<Array> LatentCache::getLatent(const std::string& filename, std::optional<int64_t> width,
                                            std::optional<int64_t> height) {
  const int64_t w = width.value_or(config_.imageSize), h = height.value_or(config_.imageSize);
  const std::string key = memoryKey(filename, w, h);
  if (useMemoryCache_)
    if (const auto it = memoryCache_.find(key); it != memoryCache_.end()) return it->second;
  const fs::path file = latentFile(filename, w, h);
  std::error_code ignored;
  if (!fs::exists(file, ignored)) return std::nullopt;
  auto latent = readLatentFile(file);
  // A disk hit moves up into memory, so the next request for this name and size does not open the
  // file again.
  if (latent && useMemoryCache_) memoryCache_.insert_or_assign(key, *latent);
  return latent;
}

void LatentCache::saveLatent(const Array& latent, const std::string& filename, std::optional<int64_t> width,
                             std::optional<int64_t> height) {
  const int64_t w = width.value_or(config_.imageSize), h = height.value_or(config_.imageSize);
  // Memory is filled before the file is written: if the write throws, this run can still use the
  // latent, but a later run will not find it.
  if (useMemoryCache_) memoryCache_.insert_or_assign(memoryKey(filename, w, h), latent);
  writeLatentFile(latentFile(filename, w, h), latent);
}

void LatentCache::clearCache() {
  memoryCache_.clear();
  // Only the top level of this folder is read, so the control latents stay. No error code is
  // passed, so a folder that cannot be opened throws, by which time the memory map is already
  // empty.
  for (const auto& entry : fs::directory_iterator(cacheDirectory_))
    if (entry.path().extension() == ".safetensors") fs::remove(entry.path());
  log("Cleared all cached latents");
}

void LatentCache::clearMemoryCache() {
  memoryCache_.clear();
  log("Cleared memory cache");
}

Array LatentCache::encode(const AutoencoderKLFlux2& vae, const Array& images) {
  // Normalisation happens before anything is stored, so cached latents are used as they are and
  // must not be normalised again. As the latent is sampled, encoding an image anew can give other
  // values, whereas a cache hit repeats the stored ones.
  Array latents = LatentUtils::normalizeFlux2Latents(vae.encode(TrainingImages::vaeInput(images), true));
  latents.eval();
  return latents;
}

// Works in two passes: the first walks the dataset and sorts the samples without a file into
// groups of one size, the second encodes each group in short runs. Only the disk is consulted, so
// a latent held in memory alone is encoded again.
int64_t LatentCache::preEncodeDataset(const TrainingDataset& dataset, const AutoencoderKLFlux2& vae,
                                      const Progress& progress) {
  const int64_t total = dataset.count();
  log("Pre-encoding " + std::to_string(total) + " images...");
  // Samples to encode are kept by index and decoded again when their run comes, so that a large
  // dataset never holds all its pixels at once.
  struct Pending {
    // Dataset index of the sample. It must advance in step with the iterator, because the second
    // pass hands it to getSample.
    int64_t number;
    std::string filename;
  };
  struct Group {
    int64_t width, height;
    std::vector<Pending> samples;
  };
  std::map<std::string, Group> groups;
  int64_t cached = 0, number = 0;
  auto iterator = dataset.makeIterator();
  while (auto sample = iterator.next()) {
    // Despite its name this is the training size that getSample chose, the same one under which
    // getLatents later looks the latent up.
    const auto [w, h] = sample->originalSize;
    std::error_code ignored;
    if (fs::exists(latentFile(sample->filename, w, h), ignored)) {
      ++cached;
      // Cached samples report at once and the others only after encoding, so the reported
      // positions need not rise steadily.
      if (progress) progress(number + 1, total);
    } else {
      // Grouping by size is what allows stacking, since images in one VAE batch need equal
      // dimensions. The map sorts its keys as text, so "1024x512" is encoded before "512x512".
      auto& group = groups[std::to_string(w) + "x" + std::to_string(h)];
      group.width = w;
      group.height = h;
      group.samples.push_back({number, sample->filename});
    }
    ++number;
  }
  int64_t toEncode = 0;
  for (const auto& [key, group] : groups) toEncode += int64_t(group.samples.size());
  log("Found " + std::to_string(cached) + " already cached, " + std::to_string(toEncode) + " to encode");
  log("Grouped into " + std::to_string(groups.size()) + " resolution buckets");

  for (const auto& [key, group] : groups) {
    log("Encoding " + std::to_string(group.samples.size()) + " images at resolution " + key);
    for (size_t start = 0; start < group.samples.size(); start += 4) {
      // Ten samples give runs of 4, 4 and 2.
      const size_t end = std::min(group.samples.size(), start + 4);
      std::vector<Array> images;
      for (size_t i = start; i < end; ++i) images.push_back(dataset.getSample(group.samples[i].number).image);
      // Row i - start of the result belongs to sample i: in the run starting at 4, sample 5 is row
      // 1.
      const Array latents = encode(vae, tensor::stack(images, 0));
      for (size_t i = start; i < end; ++i)
        saveLatent(tensor::take(latents, int64_t(i - start), 0), group.samples[i].filename, group.width, group.height);
      if (progress)
        for (size_t i = start; i < end; ++i) progress(group.samples[i].number + 1, total);
      tensor::memory::clearCache();
    }
  }
  log("Pre-encoded " + std::to_string(cached + toEncode) + " latents (batched " + std::to_string(toEncode) + " new)");
  return cached + toEncode;
}

// Gathers the latents in the order of the batch's filenames, so row i of the result belongs to
// filename i and caption i. Hits and freshly encoded latents may be mixed within one batch.
Array LatentCache::getLatents(const TrainingBatch& batch, const AutoencoderKLFlux2* vae) {
  // A batch without a resolution was built at the configured square size, so the same square is
  // used for the lookup.
  const int64_t w = batch.resolution ? batch.resolution->width : config_.imageSize;
  const int64_t h = batch.resolution ? batch.resolution->height : config_.imageSize;
  std::vector<Array> latents;
  for (size_t i = 0; i < batch.filenames.size(); ++i) {
    if (auto latent = getLatent(batch.filenames[i], w, h)) {
      latents.push_back(*latent);
      continue;
    }
    if (vae == nullptr) throw LatentCacheError::latentNotCached(batch.filenames[i]);
    // Slicing keeps the batch axis that encode expects, and the take below removes it again, so
    // that the stored latent has the same shape as those from preEncodeDataset.
    const Array image = tensor::sliceAxis(batch.images, 0, int64_t(i), int64_t(i) + 1);
    const Array latent = tensor::take(encode(*vae, image), 0, 0);
    saveLatent(latent, batch.filenames[i], w, h);
    latents.push_back(latent);
  }
  Array stacked = tensor::stack(latents, 0);
  stacked.eval();
  return stacked;
}

// Pairs control images with targets by stem, then loads or encodes one latent per pair. Targets
// without a partner are left out of the result, so callers must expect missing stems.
std::map<std::string, Array> LatentCache::preEncodeControlImages(const fs::path& controlPath,
                                                                 const TrainingDataset& targetDataset,
                                                                 const AutoencoderKLFlux2& vae,
                                                                 const Progress& progress) {
  fs::create_directories(controlCacheDirectory());
  std::map<std::string, fs::path> controls;
  std::error_code error;
  fs::directory_iterator entries(controlPath, error);
  if (error) {
    log("No files found in control path: " + controlPath.string());
    return {};
  }
  for (const auto& entry : entries) {
    if (!CaptionParser::isSupportedImage(entry.path())) continue;
    // Control images that differ only in extension share a stem, and the one listed last wins;
    // directory order is unspecified.
    controls[entry.path().stem().string()] = entry.path();
  }
  log("Found " + std::to_string(controls.size()) + " control images in " + controlPath.string());

  std::map<std::string, Array> result;
  int64_t matched = 0, fromCache = 0;
  const int64_t total = int64_t(controls.size());
  for (const auto& [filename, caption] : targetDataset.sampleMetadata()) {
    const std::string stem = CaptionParser::stem(filename);
    const auto control = controls.find(stem);
    if (control == controls.end()) continue;
    ++matched;
    // The control latent takes the target's size rather than its own, so that both have the same
    // height and width.
    const auto [w, h] = targetDataset.getTargetDimensions(filename);
    const fs::path file = controlLatentFile(stem, w, h);
    if (fs::exists(file, error)) {
      // When the file holds no usable tensor, control falls through to the encoding below, which
      // replaces it.
      if (auto latent = readLatentFile(file)) {
        result.insert_or_assign(stem, *latent);
        ++fromCache;
        if (progress) progress(matched, total);
        continue;
      }
    }
    const auto decoded = TrainingImages::decode(control->second);
    // An image that cannot be decoded, or a target size below 1, skips this pair without stopping
    // the others.
    if (!decoded || !decoded->valid() || w < 1 || h < 1) {
      log("Failed to load control image: " + control->second.filename().string());
      continue;
    }
    const Array image = TrainingImages::unitArray(TrainingImages::stretched(*decoded, int(w), int(h)));
    // The image gets a batch axis of one for the encoder and loses it again before it is written.
    const Array latent = tensor::take(encode(vae, tensor::expandDims(image, 0)), 0, 0);
    writeLatentFile(file, latent);
    result.insert_or_assign(stem, latent);
    if (progress) progress(matched, total);
    tensor::memory::clearCache();
  }
  log("Pre-encoded " + std::to_string(result.size()) + " control latents (" + std::to_string(fromCache) +
      " from cache, " + std::to_string(matched - fromCache) + " new)");
  if (matched < targetDataset.count())
    log("Warning: Only " + std::to_string(matched) + "/" + std::to_string(targetDataset.count()) +
        " targets have matching control images");
  return result;
}

CacheStatistics LatentCache::getStatistics() const {
  CacheStatistics stats;
  stats.memoryCacheCount = int64_t(memoryCache_.size());
  std::error_code error;
  fs::directory_iterator entries(cacheDirectory_, error);
  // With no readable folder the memory count is still reported, and the disk figures stay zero.
  if (error) return stats;
  uintmax_t bytes = 0;
  for (const auto& entry : entries) {
    if (entry.path().extension() != ".safetensors") continue;
    ++stats.diskCacheCount;
    const uintmax_t size = fs::file_size(entry.path(), error);
    // On failure file_size returns the largest uintmax_t, which would ruin the sum; such a file is
    // counted but adds no bytes.
    if (!error) bytes += size;
  }
  stats.diskCacheSizeMB = float(double(bytes) / 1048576.0);
  return stats;
}

}  // namespace flux2
