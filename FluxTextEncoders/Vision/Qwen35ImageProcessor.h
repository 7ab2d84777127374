#pragma once

#include <cstdint>
#include <utility>

#include "Platform/Image/RgbImage.h"
#include "Tensor/Array.h"

namespace fluxtext {

// Pixel arrays for the Qwen3.5 vision encoder: the image scaled under a pixel-count limit and a
// long-side limit, then up to a short-side minimum, both sides rounded to the nearest multiple
// of patchSize × spatialMergeSize, redrawn bicubic and scaled to [−1, 1]. Result: float32
// [1, H, W, 3], rows from the top.
class Qwen35ImageProcessor {
 public:
  Qwen35ImageProcessor(int64_t patchSize = 16, int64_t spatialMergeSize = 2, int64_t minPixels = 256,
                       int64_t maxPixels = 1280, int64_t maxTotalPixels = 1003520);

  // A blank (invalid) image gives zeros of the smallest size. A strip so thin that a side scales
  // to 0 pixels under the limits throws ImageProcessorError::invalidImage.
  tensor::Array preprocess(const platform::RgbImage& image) const;
  // (H, W) by the side rules alone, without the pixel-count limit.
  std::pair<int64_t, int64_t> preprocessedSize(const platform::RgbImage& image) const;
  // (H, W) that preprocess produces for an image of this size.
  std::pair<int64_t, int64_t> targetSize(int64_t height, int64_t width, bool withPixelLimit = true) const;

  const int64_t patchSize, spatialMergeSize, minPixels, maxPixels, maxTotalPixels;
};

}  // namespace fluxtext
