/*
 * Prepares images for the Qwen3.5 vision encoder. targetSize settles both sides by integer and
 * float arithmetic alone, and preprocess then redraws the image to that size and maps its bytes to
 * floats. Sizes are passed as (height, width) here, whereas the resampler takes width first.
 */
#include "FluxTextEncoders/Vision/Qwen35ImageProcessor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "FluxTextEncoders/VLM/ImageProcessorError.h"
#include "FluxTextEncoders/Vision/ImageResampling.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

Qwen35ImageProcessor::Qwen35ImageProcessor(int64_t patch, int64_t merge, int64_t minP, int64_t maxP, int64_t maxTotal)
    : patchSize(patch), spatialMergeSize(merge), minPixels(minP), maxPixels(maxP), maxTotalPixels(maxTotal) {}

std::pair<int64_t, int64_t> Qwen35ImageProcessor::targetSize(int64_t height, int64_t width, bool withPixelLimit) const {
  int64_t h = height, w = width;
  if (withPixelLimit && maxTotalPixels < h * w) {
    // The root spreads the area factor over both sides. At the defaults, 1000 × 2000 gets s ≈
    // 0.708 and becomes 708 × 1416; the long-side rule and the rounding then bring it to 640 ×
    // 1280.
    const float s = std::sqrt(float(maxTotalPixels) / float(h * w));
    h = int64_t(s * float(h));
    w = int64_t(s * float(w));
  }
  if (const int64_t L = std::max(h, w); maxPixels < L) {
    const float r = float(maxPixels) / float(L);
    h = int64_t(r * float(h));
    w = int64_t(r * float(w));
  }
  // A side scaled to nothing would make the short-side factor infinite: such a strip is refused.
  if (h < 1 || w < 1) throw ImageProcessorError::invalidImage();
  // This enlargement comes last and may lift the long side above maxPixels again: 100 × 1000 ends
  // as 256 × 2560 at the defaults.
  if (const int64_t S = std::min(h, w); S < minPixels) {
    const float r = float(minPixels) / float(S);
    h = int64_t(r * float(h));
    w = int64_t(r * float(w));
  }
  const int64_t f = patchSize * spatialMergeSize;
  // Adding f / 2 rounds to the nearest multiple, halves upwards: with f = 32, 47 gives 32 and 48
  // gives 64. The max keeps at least one merged block per side.
  return {std::max(f, f * ((h + f / 2) / f)), std::max(f, f * ((w + f / 2) / f))};
}

std::pair<int64_t, int64_t> Qwen35ImageProcessor::preprocessedSize(const platform::RgbImage& image) const {
  return targetSize(image.height, image.width, false);
}

Array Qwen35ImageProcessor::preprocess(const platform::RgbImage& image) const {
  if (!image.valid()) {
    const int64_t f = patchSize * spatialMergeSize;
    return tensor::zeros({1, f, f, 3});
  }
  const auto [H, W] = targetSize(image.height, image.width);
  const platform::RgbImage drawn = ImageResampling::bicubic(image, int(W), int(H));
  std::vector<float> values(drawn.pixels.size());
  // Byte 0 maps to −1 and byte 255 to 1.
  for (size_t i = 0; i < values.size(); ++i) values[i] = float(drawn.pixels[i]) / 127.5f - 1.0f;
  return Array::fromVector(values, {1, H, W, 3});
}

}  // namespace fluxtext
