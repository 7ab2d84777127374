/*
 * Reads a folder of captioned images and serves it as training batches or as single samples by
 * index. The constructor parses the captions and, with bucketing on, assigns each image to a
 * resolution bucket. From then on there are two modes: nextBatch walks either the buckets one
 * after another or a shuffled list of indices at one square size. Pixels are loaded only when a
 * batch or sample is built. After nextBatch returns nothing, startEpoch must be called to rewind.
 */
#include "Flux2Core/Training/Data/TrainingDataset.h"

#include <algorithm>
#include <numeric>

#include "Flux2Core/Training/Data/TrainingImages.h"
#include "Flux2Core/Training/SystemRandom.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Platform/Image/ImageProbe.h"
#include "Platform/Text/UserCharacters.h"
#include "Tensor/Ops.h"

namespace flux2 {

namespace fs = std::filesystem;
using E = TrainingDatasetError;

Flux2Error E::indexOutOfBounds(int64_t index) {
  return {Flux2Error::Kind::indexOutOfBounds, "Sample index " + std::to_string(index) + " out of bounds"};
}
Flux2Error E::failedToLoadImage(const fs::path& image) {
  return {Flux2Error::Kind::failedToLoadImage, "Failed to load image: " + image.filename().string()};
}
Flux2Error E::invalidImageFormat(const fs::path& image) {
  return {Flux2Error::Kind::invalidImageFormat, "Invalid image format: " + image.filename().string()};
}
Flux2Error E::emptyDataset() { return {Flux2Error::Kind::emptyDataset, "Dataset contains no valid samples"}; }
Flux2Error E::failedToCreateContext() {
  return {Flux2Error::Kind::failedToCreateContext, "Failed to create image processing context"};
}
Flux2Error E::failedToGetPixelData() {
  return {Flux2Error::Kind::failedToGetPixelData, "Failed to extract pixel data from image"};
}

std::string DatasetStatistics::summary() const {
  return "Dataset Statistics:\n  Total samples: " + std::to_string(totalSamples) +
         "\n  Caption length: min=" + std::to_string(minCaptionLength) + ", max=" + std::to_string(maxCaptionLength) +
         ", avg=" + std::to_string(avgCaptionLength);
}

TrainingDataset::TrainingDataset(const LoRATrainingConfig& config, std::optional<uint64_t> shuffleSeed)
    : config_(config), datasetPath_(config.datasetPath), shuffleSeed_(shuffleSeed) {
  // Parsing comes first because both bucketing and the sample order are built from samples_.
  samples_ = CaptionParser{config_.triggerWord}.parseDataset(datasetPath_, config_.captionExtension);
  if (samples_.empty()) throw E::emptyDataset();
  Flux2Debug::info("[TrainingDataset] Loaded " + std::to_string(samples_.size()) + " samples");
  if (config_.enableBucketing) initializeBucketing();
  resetOrder();
}

std::optional<uint64_t> TrainingDataset::nextSeed() {
  // Each shuffle of a seeded dataset draws from its own stream, so epochs differ but repeat.
  if (!shuffleSeed_) return std::nullopt;
  // The epoch is scaled by a large odd constant and added to the seed; unsigned arithmetic wraps,
  // so overflow is harmless. The same seed and epoch give the same result in any run.
  return *shuffleSeed_ + 0x9E3779B97F4A7C15ull * uint64_t(currentEpoch_ + 1);
}

void TrainingDataset::initializeBucketing() {
  bucketManager_ = std::make_unique<AspectRatioBucketManager>(config_.bucketResolutions);
  Flux2Debug::info("[TrainingDataset] Analyzing images for bucketing...");
  for (const auto& [filename, caption] : samples_) {
    if (const auto size = platform::ImageProbe::dimensions((datasetPath_ / filename).string())) {
      bucketManager_->assignSample(filename, caption, size->width, size->height);
    } else {
      Flux2Debug::info("[TrainingDataset] Warning: Could not get dimensions for " + filename);
      // An image whose size cannot be read is treated as a square of imageSize, so it still lands
      // in a bucket and stays in the dataset.
      bucketManager_->assignSample(filename, caption, config_.imageSize, config_.imageSize);
    }
  }
  activeBuckets_ = bucketManager_->getNonEmptyBuckets();
  Flux2Debug::info("[TrainingDataset] Bucketing complete:");
  Flux2Debug::info(bucketManager_->statistics());
}

void TrainingDataset::resetOrder() {
  sampleOrder_.resize(samples_.size());
  // Starting again from 0, 1, 2 and so on makes a seeded order depend on the seed and epoch only,
  // not on the previous shuffle.
  std::iota(sampleOrder_.begin(), sampleOrder_.end(), 0);
  if (config_.shuffleDataset) SystemRandom::shuffle(sampleOrder_, nextSeed());
  currentIndex_ = 0;
}

std::vector<std::string> TrainingDataset::allCaptions() const {
  std::vector<std::string> captions;
  for (const auto& sample : samples_) captions.push_back(sample.second);
  return captions;
}

int64_t TrainingDataset::batchesPerEpoch() const {
  const int64_t batch = std::max<int64_t>(1, config_.batchSize);
  // Rounds up so that a short last batch counts: 10 samples at batch size 4 give (10 + 3) / 4 = 3.
  return (count() + batch - 1) / batch;
}

int64_t TrainingDataset::totalSteps() const {
  // A set maxSteps overrides the epochs; otherwise 3 batches over 5 epochs make 15 steps.
  return config_.maxSteps ? *config_.maxSteps : batchesPerEpoch() * config_.epochs;
}

void TrainingDataset::startEpoch() {
  // Must precede the shuffles below, since nextSeed derives the seed from this counter.
  ++currentEpoch_;
  if (bucketManager_) {
    currentBucketIndex_ = 0;
    currentBucketSampleIndex_ = 0;
    // Only the order of the buckets is shuffled here, not the samples inside them. It starts from
    // the order the last epoch left, so repeating a given epoch means running the earlier ones
    // too.
    if (config_.shuffleDataset) SystemRandom::shuffle(activeBuckets_, nextSeed());
  } else {
    resetOrder();
  }
  Flux2Debug::info("[TrainingDataset] Starting epoch " + std::to_string(currentEpoch_));
}

std::optional<TrainingBatch> TrainingDataset::nextBatch() {
  // A batch size below 1 would never move on; such a configuration fails validation.
  const int64_t batch = std::max<int64_t>(1, config_.batchSize);
  if (bucketManager_) {
    // A batch never crosses from one bucket to the next, because its images must share one size to
    // be stacked. A bucket of 5 samples at batch size 4 yields batches of 4 and 1, and the call
    // after that moves on to the next bucket.
    while (currentBucketIndex_ < int64_t(activeBuckets_.size())) {
      const ResolutionBucket bucket = activeBuckets_[size_t(currentBucketIndex_)];
      const auto samples = bucketManager_->getSamples(bucket);
      if (currentBucketSampleIndex_ < int64_t(samples.size())) {
        const int64_t end = std::min<int64_t>(int64_t(samples.size()), currentBucketSampleIndex_ + batch);
        std::vector<CaptionParser::Sample> chosen;
        for (int64_t i = currentBucketSampleIndex_; i < end; ++i)
          chosen.emplace_back(samples[size_t(i)].filename, samples[size_t(i)].caption);
        // The position moves before the images are loaded, so if loading throws, the next call
        // continues after this batch.
        currentBucketSampleIndex_ = end;
        return buildBatch(chosen, bucket.width, bucket.height, bucket);
      }
      ++currentBucketIndex_;
      currentBucketSampleIndex_ = 0;
    }
    return std::nullopt;
  }
  if (currentIndex_ >= count()) return std::nullopt;
  const int64_t end = std::min(count(), currentIndex_ + batch);
  std::vector<CaptionParser::Sample> chosen;
  // sampleOrder_ maps the position within the epoch to an index in samples_, which itself keeps
  // its order.
  for (int64_t i = currentIndex_; i < end; ++i) chosen.push_back(samples_[size_t(sampleOrder_[size_t(i)])]);
  currentIndex_ = end;
  return buildBatch(chosen, config_.imageSize, config_.imageSize, std::nullopt);
}

// Captions, filenames and image rows are filled in the same order, and the latent cache relies on
// this to find the image of a filename by its position. One unreadable image makes the whole batch
// throw.
TrainingBatch TrainingDataset::buildBatch(const std::vector<CaptionParser::Sample>& chosen, int64_t width,
                                          int64_t height, std::optional<ResolutionBucket> resolution) const {
  TrainingBatch result;
  std::vector<tensor::Array> images;
  for (const auto& [filename, caption] : chosen) {
    images.push_back(loadImage(filename, width, height));
    result.captions.push_back(caption);
    result.filenames.push_back(filename);
  }
  result.images = tensor::stack(images, 0);
  result.resolution = resolution;
  return result;
}

std::pair<int64_t, int64_t> TrainingDataset::getTargetDimensions(const std::string& filename) const {
  // Without bucketing, or for a name in no bucket, the square size applies. Latents are cached
  // under these dimensions, so they must match those nextBatch uses for the same file.
  if (bucketManager_)
    if (const auto bucket = bucketManager_->getBucket(filename)) return {bucket->width, bucket->height};
  return {config_.imageSize, config_.imageSize};
}

TrainingSample TrainingDataset::getSample(int64_t index) const {
  if (index < 0 || index >= count()) throw E::indexOutOfBounds(index);
  const auto& [filename, caption] = samples_[size_t(index)];
  const auto [width, height] = getTargetDimensions(filename);
  // The size stored with the sample is the one the image was fitted to, not that of the file.
  return {filename, loadImage(filename, width, height), caption, {width, height}};
}

tensor::Array TrainingDataset::loadImage(const std::string& filename, int64_t width, int64_t height) const {
  const fs::path file = datasetPath_ / filename;
  const auto decoded = TrainingImages::decode(file);
  if (!decoded || !decoded->valid()) throw E::failedToLoadImage(file);
  // Checked before the size is narrowed to int and used for scaling.
  if (width < 1 || height < 1) throw E::failedToCreateContext();
  return TrainingImages::unitArray(TrainingImages::covering(*decoded, int(width), int(height)));
}

DatasetValidationResult TrainingDataset::validate() const {
  return CaptionParser{config_.triggerWord}.validateDataset(datasetPath_, config_.captionExtension);
}

DatasetStatistics TrainingDataset::getStatistics() const {
  DatasetStatistics stats;
  stats.totalSamples = count();
  // Leaves before the minimum is set to its huge starting value and before the division by the
  // count.
  if (samples_.empty()) return stats;
  int64_t total = 0;
  stats.minCaptionLength = INT64_MAX;
  for (const auto& sample : samples_) {
    // Counts characters as a reader sees them rather than bytes, so an accented letter is one.
    const int64_t length = int64_t(platform::text::userCharacters(sample.second).size());
    stats.minCaptionLength = std::min(stats.minCaptionLength, length);
    stats.maxCaptionLength = std::max(stats.maxCaptionLength, length);
    total += length;
  }
  // Integer division drops the fraction: lengths 10 and 15 average to 12.
  stats.avgCaptionLength = total / count();
  return stats;
}

std::optional<TrainingSample> TrainingDataset::Iterator::next() {
  if (index_ >= dataset_->count()) return std::nullopt;
  // The index advances before loading, so the next call goes on with the following sample whatever
  // this one gives.
  const int64_t index = index_++;
  try {
    return dataset_->getSample(index);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace flux2
