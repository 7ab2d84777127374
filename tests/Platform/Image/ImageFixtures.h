#pragma once
// Real small image files of every format the libraries read, written by the ffmpeg command from
// raw pixels (its encoders are independent of the decoders under test), and ffmpeg's own
// decoding of a file as the reference to compare with.

#include "Platform/Image/RgbImage.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace imagefixtures {

inline bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Raw RGBA bytes, row by row.
struct RgbaPixels {
  int width = 0, height = 0;
  std::vector<uint8_t> bytes;
  const uint8_t* at(int x, int y) const { return bytes.data() + (size_t(y) * size_t(width) + size_t(x)) * 4; }
};

// A 7 × 5 picture (odd width, so bitmap rows are padded) with a different colour in every pixel
// and one alpha value per row: 0, 64, 128, 200, 255.
inline RgbaPixels pattern() {
  RgbaPixels p{7, 5, {}};
  const uint8_t alphas[5] = {0, 64, 128, 200, 255};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      p.bytes.insert(p.bytes.end(), {uint8_t((x * 37 + y * 11) % 256), uint8_t((x * 13 + y * 53) % 256),
                                     uint8_t((x * y * 29 + 7) % 256), alphas[y]});
  return p;
}

// A smooth, opaque 48 × 32 picture for the lossy encoders, which blur a pattern as fine as the one
// above beyond any useful comparison.
inline RgbaPixels gradient() {
  RgbaPixels p{48, 32, {}};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      p.bytes.insert(p.bytes.end(), {uint8_t(x * 5), uint8_t(y * 7), uint8_t(200 - x * 2 - y), 255});
  return p;
}

inline bool writeRaw(const std::string& path, const RgbaPixels& pixels) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(pixels.bytes.data()), std::streamsize(pixels.bytes.size()));
  return bool(out);
}

// Encodes the pixels into `path` with the given ffmpeg output options (the encoder follows the
// file's extension unless the options name one).
inline bool encode(const RgbaPixels& pixels, const std::string& path, const std::string& options) {
  const std::string raw = path + ".rgba";
  if (!writeRaw(raw, pixels)) return false;
  const bool ok = run("ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt rgba -s " + std::to_string(pixels.width) +
                      "x" + std::to_string(pixels.height) + " -i '" + raw + "' " + options + " '" + path + "'");
  std::remove(raw.c_str());
  return ok;
}

// ffmpeg's decoding of an image file as 8-bit RGB (alpha dropped).
inline std::optional<platform::RgbImage> reference(const std::string& path, int width, int height) {
  const std::string raw = path + ".ref.rgb";
  if (!run("ffmpeg -nostdin -v error -y -i '" + path + "' -f rawvideo -pix_fmt rgb24 '" + raw + "'"))
    return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  platform::RgbImage image(width, height);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(raw.c_str());
  if (bytes.size() != image.pixels.size()) return std::nullopt;
  image.pixels = bytes;
  return image;
}

}  // namespace imagefixtures
