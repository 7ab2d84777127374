#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace flux2 {

// A training resolution: every image of a batch is resized to one of these.
struct ResolutionBucket {
  int64_t width = 0;
  int64_t height = 0;

  float aspectRatio() const { return float(width) / float(height); }
  int64_t totalPixels() const { return width * height; }
  std::string description() const { return std::to_string(width) + "x" + std::to_string(height); }
  bool operator==(const ResolutionBucket&) const = default;
};

struct ResolutionBucketHash {
  size_t operator()(const ResolutionBucket& b) const {
    return std::hash<int64_t>()(b.width) * 31 + std::hash<int64_t>()(b.height);
  }
};

// Turns a few base resolutions into buckets covering nine standard aspect ratios, assigns each
// image to the bucket that fits its shape best and keeps each bucket's samples in assignment
// order. All arithmetic is in single precision, as the bucket sizes depend on it (512 / (16/9) is
// exactly 288 in single precision but just below it in double).
class AspectRatioBucketManager {
 public:
  struct Sample {
    std::string filename;
    std::string caption;
    bool operator==(const Sample&) const = default;
  };
  struct AspectRatio {
    float ratio;
    const char* label;
  };
  static const std::vector<AspectRatio>& standardAspectRatios();

  // Throws std::invalid_argument for an empty list, which would leave no bucket to assign to.
  explicit AspectRatioBucketManager(std::vector<int64_t> resolutions);

  const std::vector<int64_t>& baseResolutions() const { return baseResolutions_; }
  // Sorted by area; buckets of equal area keep the order they were generated in.
  const std::vector<ResolutionBucket>& buckets() const { return buckets_; }

  ResolutionBucket findBestBucket(int64_t width, int64_t height) const;
  void assignSample(const std::string& filename, const std::string& caption, int64_t width, int64_t height);
  std::optional<ResolutionBucket> getBucket(const std::string& filename) const;
  std::vector<Sample> getSamples(const ResolutionBucket& bucket) const;
  std::vector<ResolutionBucket> getNonEmptyBuckets() const;
  std::string statistics() const;
  void clear();

 private:
  std::vector<int64_t> baseResolutions_;
  std::vector<ResolutionBucket> buckets_;
  std::map<std::string, ResolutionBucket> assignments_;
  std::unordered_map<ResolutionBucket, std::vector<Sample>, ResolutionBucketHash> bucketedSamples_;
};

}  // namespace flux2
