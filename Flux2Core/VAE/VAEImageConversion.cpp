/*
 * Converts interleaved 8-bit RGB pixels to a planar float batch of one and back, mapping bytes 0
 * to 255 linearly onto -1 to 1.
 */
#include "Flux2Core/VAE/VAEImageConversion.h"

#include <vector>

#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Ops.h"

namespace flux2 {

using tensor::Array;

Array VAEImageConversion::preprocessImageForVAE(const platform::RgbImage& image) {
  if (!image.valid()) throw Flux2Error::imageProcessingFailed("Failed to get pixel data");
  std::vector<float> values(image.pixels.size());
  // Byte 0 gives -1 and byte 255 gives 255 / 127.5 - 1 = 1.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(image.pixels[i]) / 127.5f - 1.0f;
  Array hwc = Array::fromVector(values, {image.height, image.width, 3}, tensor::float32);
  return tensor::expandDims(tensor::transpose(hwc, {2, 0, 1}), 0);
}

std::optional<platform::RgbImage> VAEImageConversion::postprocessVAEOutput(const Array& image) {
  if (image.ndim() != 4 || image.shape(0) < 1 || image.shape(1) != 3 || image.shape(2) < 1 || image.shape(3) < 1) {
    return std::nullopt;
  }
  // Only the first image of a batch is converted; further ones are ignored.
  Array hwc = tensor::transpose(tensor::take(image, 0, 0), {1, 2, 0});
  // Clipping before scaling keeps the result within 0 to 255, so it fits a byte; 0 maps to 127.5
  // and is floored to 127.
  Array scaled = (tensor::clip(tensor::astype(hwc, tensor::float32), Array(-1.0f), Array(1.0f)) + 1.0f) * 127.5f;
  std::vector<uint8_t> bytes = tensor::astype(tensor::floor(scaled), tensor::uint8).toVector<uint8_t>();
  platform::RgbImage out(static_cast<int>(image.shape(3)), static_cast<int>(image.shape(2)));
  out.pixels = std::move(bytes);
  return out;
}

}  // namespace flux2
