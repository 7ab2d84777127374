#pragma once

#include "Platform/Image/RgbImage.h"

#include <cstdio>
#include <optional>
#include <string>

namespace platform {

// Lossless PNG encoding and decoding of RGB8 images with libpng, at the library's defaults.
struct PngCodec {
  // Writes the whole file to the stream; false when the image is empty or encoding fails.
  static bool write(const RgbImage& image, FILE* file);
  // Reads any PNG, converted to 8-bit RGB; none when the file is unreadable or not a PNG.
  static std::optional<RgbImage> read(const std::string& path);
};

}  // namespace platform
