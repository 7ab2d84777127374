#pragma once

#include "Platform/Image/RgbImage.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Decoding of the first image of a TIFF file with libtiff: every photometric interpretation,
// bit depth and compression that libtiff's RGBA reader handles. Rows come top to bottom as the
// orientation tag says (libtiff flips the rows or columns; it does not transpose). Only what the
// directory points at is read, and libtiff may take no more memory at once than the picture's own
// samples: a file with more samples per pixel than colour, alpha and a few channels is refused, and
// so is one whose directory's values would take together far more than the picture.
struct TiffCodec {
  // The stored width and height of the first image (no orientation applied), read from its
  // directory without decoding; none when the file is not a TIFF libtiff can open.
  static std::optional<std::pair<int, int>> size(const std::string& path);
  // From a stream over the whole file.
  static std::optional<RgbImage> read(FILE* file, Alpha alpha = Alpha::strip);
  static std::optional<RgbImage> decode(const std::vector<uint8_t>& bytes, Alpha alpha = Alpha::strip);
};

}  // namespace platform
