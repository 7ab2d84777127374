#pragma once

#include "Platform/Image/RgbImage.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Lossless PNG encoding and decoding of RGB8 images with libpng, at the library's defaults.
struct PngCodec {
  // Writes the whole file to the stream; false when the image is empty or encoding fails.
  static bool write(const RgbImage& image, FILE* file);
  using Alpha = platform::Alpha;
  // Reads any PNG, converted to 8-bit RGB; none when the file is unreadable or not a PNG.
  static std::optional<RgbImage> read(const std::string& path, Alpha alpha = Alpha::strip);
  // The same from a stream at the file's start, read only as far as the image needs.
  static std::optional<RgbImage> read(FILE* file, Alpha alpha = Alpha::strip);
  // The same from the bytes of a whole file in memory.
  static std::optional<RgbImage> decode(const std::vector<uint8_t>& bytes, Alpha alpha = Alpha::strip);
};

}  // namespace platform
