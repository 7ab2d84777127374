#pragma once

#include "Platform/Image/RgbImage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Decoding of the first image of a TIFF file with libtiff: every photometric interpretation,
// bit depth and compression that libtiff's RGBA reader handles. Rows come top to bottom as the
// orientation tag says (libtiff flips the rows or columns; it does not transpose).
struct TiffCodec {
  // The stored width and height of the first image (no orientation applied), read from its
  // directory without decoding; none when the file is not a TIFF libtiff can open.
  static std::optional<std::pair<int, int>> size(const std::string& path);
  static std::optional<RgbImage> decode(const std::vector<uint8_t>& bytes, Alpha alpha = Alpha::strip);
};

}  // namespace platform
