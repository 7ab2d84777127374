/*
 * Turns an RGB image into the normalised float array that the Pixtral encoder takes. preprocess
 * chains the steps: targetSize picks sides in whole patches, resizeImage redraws the image to
 * them, extractPixels widens the bytes to floats, and the array arithmetic rescales and
 * normalises. All settings come from the constant config, so calls share no changing state.
 */
#include "FluxTextEncoders/Vision/ImageProcessor.h"

#include <cmath>

#include "FluxTextEncoders/VLM/ImageProcessorError.h"
#include "FluxTextEncoders/Vision/ImageResampling.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

std::pair<int64_t, int64_t> ImageProcessor::targetSize(int64_t width, int64_t height, int64_t longestEdge) const {
  double w = double(width), h = double(height);
  const double scale = std::max(h / double(longestEdge), w / double(longestEdge));
  // Images within the limit are not enlarged here. For 3000 × 2000 and a limit of 1540 the scale
  // is about 1.948, so the height becomes 1026.
  if (scale > 1.0) {
    w = std::floor(w / scale);
    h = std::floor(h / scale);
  }
  const int64_t p = config.patchSize;
  // Rounding up turns 1026 into 74 × 14 = 1036. It runs after the limit, so a limit that is no
  // multiple of the patch can be passed: 1000 becomes 1008.
  return {(int64_t(w) + p - 1) / p * p, (int64_t(h) + p - 1) / p * p};
}

platform::RgbImage ImageProcessor::resizeImage(const platform::RgbImage& image, int64_t longestEdge) const {
  if (!image.valid()) throw ImageProcessorError::invalidImage();
  const auto [W, H] = targetSize(image.width, image.height, longestEdge);
  // Rounding up leaves 0 at 0, so a 4000 × 1 strip under a limit of 1540 ends here with height 0.
  if (W <= 0 || H <= 0) throw ImageProcessorError::contextCreationFailed();
  return ImageResampling::bicubic(image, int(W), int(H));
}

std::tuple<std::vector<float>, int64_t, int64_t> ImageProcessor::extractPixels(const platform::RgbImage& image) {
  if (!image.valid()) throw ImageProcessorError::invalidImage();
  return {std::vector<float>(image.pixels.begin(), image.pixels.end()), image.width, image.height};
}

Array ImageProcessor::preprocess(const platform::RgbImage& image, int64_t maxSize) const {
  const auto [pixels, W, H] = extractPixels(resizeImage(image, maxSize));
  // The height comes first because the pixels lie row by row; the {1, 1, 3} shapes below then
  // broadcast over the channel axis.
  const Array x = Array::fromVector(pixels, {H, W, 3}) * Array(config.rescaleFactor);
  const Array mean = Array::fromVector(config.imageMean, {1, 1, 3});
  const Array std = Array::fromVector(config.imageStd, {1, 1, 3});
  return tensor::expandDims((x - mean) / std, 0);
}

platform::RgbImage ImageProcessor::loadImage(const std::string& path) {
  if (auto image = ImageResampling::readFile(path)) return *image;
  throw ImageProcessorError::fileNotFound(path);
}

std::tuple<int64_t, int64_t, int64_t> ImageProcessor::getNumPatches(int64_t width, int64_t height) const {
  const int64_t x = width / config.patchSize, y = height / config.patchSize;
  return {x, y, x * y};
}

}  // namespace fluxtext
