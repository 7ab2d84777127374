#pragma once

#include <optional>
#include <string>

#include "Platform/Image/RgbImage.h"

namespace fluxtext {

// High-quality resizing of 8-bit RGB images for the vision encoders: a separable bicubic filter
// (Keys, a = −0.5) whose support widens by the scale factor when shrinking, so a reduction
// averages every source pixel it covers instead of skipping rows.
struct ImageResampling {
  static platform::RgbImage bicubic(const platform::RgbImage& source, int width, int height);
  // A PNG or JPEG file, or none when it cannot be read as either.
  static std::optional<platform::RgbImage> readFile(const std::string& path);
};

}  // namespace fluxtext
