/*
 * Builds the training resolutions and sorts images into them. The constructor crosses the base
 * resolutions with the standard ratios, and the resulting list stays fixed afterwards.
 * assignSample picks a bucket through findBestBucket and records the choice in two maps, one
 * looked up by file name and one by bucket, from which the queries and statistics read. clear
 * empties both maps but keeps the buckets, so the object can take another set of images.
 */
#include "Flux2Core/Training/Data/AspectRatioBucket.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "Flux2Core/Utils/Flux2Debug.h"

namespace flux2 {

const std::vector<AspectRatioBucketManager::AspectRatio>& AspectRatioBucketManager::standardAspectRatios() {
  static const std::vector<AspectRatio> ratios = {
      {1.0f, "1:1"}, {4.0f / 3.0f, "4:3"}, {0.75f, "3:4"},        {16.0f / 9.0f, "16:9"}, {0.5625f, "9:16"},
      {1.5f, "3:2"}, {2.0f / 3.0f, "2:3"}, {7.0f / 3.0f, "21:9"}, {3.0f / 7.0f, "9:21"},
  };
  return ratios;
}

AspectRatioBucketManager::AspectRatioBucketManager(std::vector<int64_t> resolutions)
    : baseResolutions_(std::move(resolutions)) {
  // back() below and front() in findBestBucket both need a non-empty list.
  if (baseResolutions_.empty()) throw std::invalid_argument("Bucketing needs at least one base resolution");
  std::sort(baseResolutions_.begin(), baseResolutions_.end());
  const int64_t largest = baseResolutions_.back();
  const float m = float(largest);
  // Rounds to the nearest multiple of 64, halves upward: 682 becomes 704 and 288 becomes 320. The
  // cap wins over the rounding, so with a largest base of 1000 a side of 1000 stays 1000.
  auto snap = [largest](int64_t side) { return std::min((side + 32) / 64 * 64, largest); };
  for (int64_t base : baseResolutions_) {
    for (const auto& [a, label] : standardAspectRatios()) {
      const float area = float(base * base);
      // Solves w / h = a and w * h = area for h. Base 512 at 16:9 gives 682x384; if 512 is also
      // the largest base, the width is cut to 512 and the height recomputed as 288 to keep the
      // ratio.
      int64_t h = int64_t(std::sqrt(area / a));
      int64_t w = int64_t(a * float(h));
      if (w > largest) {
        w = largest;
        h = int64_t(m / a);
      }
      if (h > largest) {
        h = largest;
        w = int64_t(a * m);
      }
      const ResolutionBucket bucket{snap(w), snap(h)};
      // Different ratios can snap to one size: with 512 as the only base, 3:2 and 16:9 both give
      // 512x320.
      if (std::find(buckets_.begin(), buckets_.end(), bucket) == buckets_.end()) buckets_.push_back(bucket);
    }
  }
  std::stable_sort(buckets_.begin(), buckets_.end(),
                   [](const auto& x, const auto& y) { return x.totalPixels() < y.totalPixels(); });

  Flux2Debug::info("[Bucketing] Generated " + std::to_string(buckets_.size()) + " resolution buckets:");
  for (size_t i = 0; i < std::min<size_t>(10, buckets_.size()); ++i) {
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", double(buckets_[i].aspectRatio()));
    Flux2Debug::info("  - " + buckets_[i].description() + " (AR: " + ratio + ")");
  }
  if (buckets_.size() > 10) Flux2Debug::info("  ... and " + std::to_string(buckets_.size() - 10) + " more");
}

ResolutionBucket AspectRatioBucketManager::findBestBucket(int64_t width, int64_t height) const {
  const float ratio = float(width) / float(height);
  float bestScore = std::numeric_limits<float>::infinity();
  ResolutionBucket best = buckets_.front();
  for (const auto& bucket : buckets_) {
    float score = std::fabs(float(bucket.width) / float(bucket.height) - ratio);
    // Enlarging an image far beyond its size costs; shrinking never does.
    const float scale = std::max(float(bucket.width) / float(width), float(bucket.height) / float(height));
    // Enlarging twofold adds 0.25 to the ratio difference; up to 1.5 times adds nothing.
    if (scale > 1.5f) score = score + (scale - 1.5f) * 0.5f;
    // Strictly less, so a tie stays with the earlier bucket in area order. A zero width or height
    // never gets a finite score and leaves the first bucket as the answer.
    if (score < bestScore) {
      bestScore = score;
      best = bucket;
    }
  }
  return best;
}

void AspectRatioBucketManager::assignSample(const std::string& filename, const std::string& caption, int64_t width,
                                            int64_t height) {
  const ResolutionBucket bucket = findBestBucket(width, height);
  assignments_[filename] = bucket;
  bucketedSamples_[bucket].push_back({filename, caption});
}

std::optional<ResolutionBucket> AspectRatioBucketManager::getBucket(const std::string& filename) const {
  const auto it = assignments_.find(filename);
  if (it == assignments_.end()) return std::nullopt;
  return it->second;
}

std::vector<AspectRatioBucketManager::Sample> AspectRatioBucketManager::getSamples(
    const ResolutionBucket& bucket) const {
  const auto it = bucketedSamples_.find(bucket);
  return it == bucketedSamples_.end() ? std::vector<Sample>{} : it->second;
}

std::vector<ResolutionBucket> AspectRatioBucketManager::getNonEmptyBuckets() const {
  std::vector<ResolutionBucket> nonEmpty;
  // Walks buckets_ rather than the hash map, whose order is unspecified, so the result keeps the
  // area order.
  for (const auto& bucket : buckets_) {
    const auto it = bucketedSamples_.find(bucket);
    if (it != bucketedSamples_.end() && !it->second.empty()) nonEmpty.push_back(bucket);
  }
  return nonEmpty;
}

std::string AspectRatioBucketManager::statistics() const {
  const auto nonEmpty = getNonEmptyBuckets();
  std::string text = "Bucket Statistics:\n";
  text += "  Total buckets: " + std::to_string(buckets_.size()) + "\n";
  text += "  Non-empty buckets: " + std::to_string(nonEmpty.size()) + "\n";
  for (const auto& bucket : nonEmpty)
    text += "  - " + bucket.description() + ": " + std::to_string(bucketedSamples_.at(bucket).size()) + " samples\n";
  return text;
}

void AspectRatioBucketManager::clear() {
  assignments_.clear();
  bucketedSamples_.clear();
}

}  // namespace flux2
