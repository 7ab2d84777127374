#pragma once

#include "Platform/Image/RgbImage.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Baseline JPEG encoding of RGB8 images and decoding of every JPEG libjpeg reads (grey, colour,
// CMYK and YCCK, baseline and progressive) to RGB8 with libjpeg.
struct JpegCodec {
  // quality: 0 to 1, as a compression quality (0.8 is libjpeg's 80).
  static bool write(const RgbImage& image, FILE* file, double quality);
  // Reads a JPEG as 8-bit RGB; none when the file is unreadable or not a JPEG.
  static std::optional<RgbImage> read(const std::string& path);
  // The same from a stream at the file's start.
  static std::optional<RgbImage> read(FILE* file);
  // The same from the bytes of a whole file in memory.
  static std::optional<RgbImage> decode(const std::vector<uint8_t>& bytes);
};

}  // namespace platform
