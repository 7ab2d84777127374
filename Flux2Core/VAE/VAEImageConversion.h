#pragma once

#include <optional>

#include "Platform/Image/RgbImage.h"
#include "Tensor/Array.h"

namespace flux2 {

// Between 8-bit RGB images and the VAE's float arrays in [−1, 1].
struct VAEImageConversion {
  // float32 [1, 3, height, width], each byte v as v / 127.5 − 1. Throws Flux2Error
  // (imageProcessingFailed, "Failed to get pixel data") for an image without valid pixels.
  static tensor::Array preprocessImageForVAE(const platform::RgbImage& image);
  // [1, 3, H, W] -> RGB image: clipped to [−1, 1], (x + 1) × 127.5 with the fraction dropped.
  // None for an array of another layout.
  static std::optional<platform::RgbImage> postprocessVAEOutput(const tensor::Array& image);
};

}  // namespace flux2
