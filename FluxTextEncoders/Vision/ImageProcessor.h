#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Image/RgbImage.h"
#include "Tensor/Array.h"

namespace fluxtext {

struct ImageProcessorConfig {
  int64_t imageSize = 1540;  // default limit of the longer side
  int64_t patchSize = 14;
  std::vector<float> imageMean{0.48145466f, 0.4578275f, 0.40821073f};
  std::vector<float> imageStd{0.26862954f, 0.26130258f, 0.27577711f};
  float rescaleFactor = 1.0f / 255.0f;

  static ImageProcessorConfig pixtral() { return {}; }
};

// Pixel arrays for the Pixtral vision encoder: the image shrunk so its longer side fits the
// limit, both sides rounded up to whole patches and stretched to them (bicubic), the bytes
// rescaled to 0..1 and normalised per channel. Result: float32 [1, H, W, 3], rows from the top.
class ImageProcessor {
 public:
  explicit ImageProcessor(ImageProcessorConfig config = ImageProcessorConfig::pixtral()) : config(std::move(config)) {}

  tensor::Array preprocess(const platform::RgbImage& image) const { return preprocess(image, config.imageSize); }
  // Throws ImageProcessorError::invalidImage for an empty image, contextCreationFailed when a
  // side would become 0 pixels.
  tensor::Array preprocess(const platform::RgbImage& image, int64_t maxSize) const;
  // (width, height) after the limit and the rounding up.
  std::pair<int64_t, int64_t> targetSize(int64_t width, int64_t height, int64_t longestEdge) const;
  platform::RgbImage resizeImage(const platform::RgbImage& image, int64_t longestEdge) const;
  // The interleaved R, G, B bytes as floats 0..255, with the width and height.
  static std::tuple<std::vector<float>, int64_t, int64_t> extractPixels(const platform::RgbImage& image);
  // A PNG or JPEG file; ImageProcessorError::fileNotFound otherwise.
  static platform::RgbImage loadImage(const std::string& path);
  tensor::Array preprocessFromFile(const std::string& path) const { return preprocess(loadImage(path)); }
  // (patches across, patches down, total).
  std::tuple<int64_t, int64_t, int64_t> getNumPatches(int64_t width, int64_t height) const;

  const ImageProcessorConfig config;
};

}  // namespace fluxtext
