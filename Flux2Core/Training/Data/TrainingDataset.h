#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Flux2Core/Training/Configuration/LoRATrainingConfig.h"
#include "Flux2Core/Training/Data/AspectRatioBucket.h"
#include "Flux2Core/Training/Data/CaptionParser.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Array.h"

namespace flux2 {

// The cases of a training dataset's samples: each makes a Flux2Error of its kind.
struct TrainingDatasetError {
  static Flux2Error indexOutOfBounds(int64_t index);
  static Flux2Error failedToLoadImage(const std::filesystem::path& image);
  static Flux2Error invalidImageFormat(const std::filesystem::path& image);
  static Flux2Error emptyDataset();
  static Flux2Error failedToCreateContext();
  static Flux2Error failedToGetPixelData();
};

// One decoded image at its training size, RGB in 0…1.
struct TrainingSample {
  std::string filename;
  tensor::Array image;  // [height, width, 3] float32
  std::string caption;
  std::pair<int64_t, int64_t> originalSize;  // (width, height) it was loaded at
};

// Images of one size, stacked.
struct TrainingBatch {
  tensor::Array images;  // [count, height, width, 3] float32
  std::vector<std::string> captions;
  std::vector<std::string> filenames;
  std::optional<ResolutionBucket> resolution;

  int64_t count() const { return int64_t(captions.size()); }
  int64_t width() const { return resolution ? resolution->width : images.shape(2); }
  int64_t height() const { return resolution ? resolution->height : images.shape(1); }
};

struct DatasetStatistics {
  int64_t totalSamples = 0;
  int64_t minCaptionLength = 0;
  int64_t maxCaptionLength = 0;
  int64_t avgCaptionLength = 0;
  std::string summary() const;
};

// The captioned images of a training folder, served in epochs as batches of decoded images.
// With bucketing each batch comes from one aspect-ratio bucket; otherwise every image is a
// square of imageSize. Shuffled orders come from the operating system's random source, or from a
// seeded generator when a seed is given. Pixels are decoded anew for every request.
class TrainingDataset {
 public:
  // Throws the caption parser's errors, or emptyDataset when no image has a caption.
  explicit TrainingDataset(const LoRATrainingConfig& config, std::optional<uint64_t> shuffleSeed = std::nullopt);

  const LoRATrainingConfig& config() const { return config_; }
  int64_t count() const { return int64_t(samples_.size()); }
  const std::vector<CaptionParser::Sample>& sampleMetadata() const { return samples_; }
  std::vector<std::string> allCaptions() const;
  const std::vector<ResolutionBucket>& buckets() const { return activeBuckets_; }
  const AspectRatioBucketManager* bucketManager() const { return bucketManager_.get(); }
  int64_t currentEpoch() const { return currentEpoch_; }

  int64_t batchesPerEpoch() const;
  int64_t totalSteps() const;

  void startEpoch();
  // The next batch of the epoch, none once it is used up. The position moves past the batch
  // before its images load, so a failed image costs only that batch.
  std::optional<TrainingBatch> nextBatch();
  TrainingSample getSample(int64_t index) const;
  std::pair<int64_t, int64_t> getTargetDimensions(const std::string& filename) const;
  DatasetValidationResult validate() const;
  DatasetStatistics getStatistics() const;

  // Yields getSample(0), getSample(1), … and stops at the end or at the first image that fails
  // (asking again goes on with the next one).
  class Iterator {
   public:
    explicit Iterator(const TrainingDataset& dataset) : dataset_(&dataset) {}
    std::optional<TrainingSample> next();

   private:
    const TrainingDataset* dataset_;
    int64_t index_ = 0;
  };
  Iterator makeIterator() const { return Iterator(*this); }

 private:
  void initializeBucketing();
  void resetOrder();
  TrainingBatch buildBatch(const std::vector<CaptionParser::Sample>& chosen, int64_t width, int64_t height,
                           std::optional<ResolutionBucket> resolution) const;
  tensor::Array loadImage(const std::string& filename, int64_t width, int64_t height) const;
  std::optional<uint64_t> nextSeed();

  LoRATrainingConfig config_;
  std::vector<CaptionParser::Sample> samples_;
  std::filesystem::path datasetPath_;
  std::optional<uint64_t> shuffleSeed_;
  int64_t currentEpoch_ = 0;
  int64_t currentIndex_ = 0;
  std::vector<int64_t> sampleOrder_;
  std::unique_ptr<AspectRatioBucketManager> bucketManager_;
  int64_t currentBucketIndex_ = 0;
  std::vector<ResolutionBucket> activeBuckets_;
  int64_t currentBucketSampleIndex_ = 0;
};

}  // namespace flux2
