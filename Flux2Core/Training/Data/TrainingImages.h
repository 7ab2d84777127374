#pragma once

#include <filesystem>
#include <optional>

#include "Platform/Image/RgbImage.h"
#include "Tensor/Array.h"

namespace flux2 {

// Image work of the training data side: decoding files, sizing them for training and turning
// them into arrays.
struct TrainingImages {
  // A PNG (transparent parts blended onto black, as a premultiplied bitmap holds them) or a JPEG;
  // none for other formats and unreadable files.
  static std::optional<platform::RgbImage> decode(const std::filesystem::path& file);
  // Scaled to cover width × height and centred; the overflow on either side is cut off.
  static platform::RgbImage covering(const platform::RgbImage& image, int width, int height);
  // Stretched to width × height, the aspect ratio not kept.
  static platform::RgbImage stretched(const platform::RgbImage& image, int width, int height);
  // [height, width, 3] float32 in 0…1.
  static tensor::Array unitArray(const platform::RgbImage& image);
  // [B, H, W, 3] in 0…1 → [B, 3, H, W] in −1…1, the layout the VAE encodes.
  static tensor::Array vaeInput(const tensor::Array& images);
};

}  // namespace flux2
