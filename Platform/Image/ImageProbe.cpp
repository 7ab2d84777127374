/*
 * Finds a picture's pixel size from its header. The first 64 bytes decide the format, and WebP and
 * BMP sizes come from that same buffer. PNG and JPEG are parsed again from the rewound stream,
 * while TIFF is opened anew by path, since its directory may lie anywhere in the file.
 */
#include "Platform/Image/ImageProbe.h"

#include "Platform/Image/BmpCodec.h"
#include "Platform/Image/ImageDecoder.h"
#include "Platform/Image/TiffCodec.h"
#include "Platform/Image/WebpCodec.h"

#include <algorithm>
#include <cstdint>
#include <istream>
#include <vector>

#include "Platform/Files/InputFile.h"

namespace platform {

namespace {

// The first byte weighs most: 0x01 0x2C gives 1 * 256 + 44 = 300. More than four bytes would
// overflow the result.
uint32_t bigEndian(const unsigned char* p, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

std::optional<ImageProbe::Size> png(std::istream& in) {
  unsigned char header[24];
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Bytes 8 to 11, the chunk's length, are not checked; width and height follow the chunk name at
  // 16 and 20.
  if (!std::equal(signature, signature + 8, header) || std::string(header + 12, header + 16) != "IHDR")
    return std::nullopt;
  const uint32_t w = bigEndian(header + 16, 4), h = bigEndian(header + 20, 4);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return std::nullopt;
  return ImageProbe::Size{int(w), int(h)};
}

// Walks the marker segments up to the first start-of-frame.
std::optional<ImageProbe::Size> jpeg(std::istream& in) {
  unsigned char soi[2];
  if (!in.read(reinterpret_cast<char*>(soi), 2) || soi[0] != 0xFF || soi[1] != 0xD8) return std::nullopt;
  for (;;) {
    int c = in.get();
    if (c != 0xFF) return std::nullopt;
    while (c == 0xFF) c = in.get();
    if (c == EOF) return std::nullopt;
    const int marker = c;
    // These markers stand alone, with no length field to read or skip.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    unsigned char length[2];
    if (!in.read(reinterpret_cast<char*>(length), 2)) return std::nullopt;
    const uint32_t size = bigEndian(length, 2);
    // The length counts its own two bytes, so a smaller one would make the size - 2 below wrap
    // round.
    if (size < 2) return std::nullopt;
    // C4, C8 and CC lie in the start-of-frame range but are not frames.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      unsigned char body[5];
      // Two length bytes, then precision (one), height (two) and width (two) make 7.
      if (size < 7 || !in.read(reinterpret_cast<char*>(body), 5)) return std::nullopt;
      const uint32_t h = bigEndian(body + 1, 2), w = bigEndian(body + 3, 2);
      if (w == 0 || h == 0) return std::nullopt;
      return ImageProbe::Size{int(w), int(h)};
    }
    if (!in.seekg(size - 2, std::ios::cur)) return std::nullopt;
  }
}

}  // namespace

std::optional<ImageProbe::Size> ImageProbe::dimensions(const std::string& path) {
  auto file = files::InputFile::tryOpen(path);
  if (!file) return std::nullopt;
  std::istream& in = file->stream();
  // Enough for every header read here but JPEG's, whose markers are walked in the file.
  unsigned char start[64];
  in.read(reinterpret_cast<char*>(start), sizeof start);
  const size_t got = size_t(in.gcount());
  // A file shorter than the buffer leaves the stream failed, and the PNG and JPEG readers could
  // then read nothing.
  in.clear();
  in.seekg(0);
  const auto format = ImageDecoder::format(start, got);
  if (!format) return std::nullopt;
  switch (*format) {
    case ImageDecoder::Format::png: return png(in);
    case ImageDecoder::Format::jpeg: return jpeg(in);
    case ImageDecoder::Format::webp:
      if (const auto size = WebpCodec::size(start, got)) return Size{size->first, size->second};
      return std::nullopt;
    case ImageDecoder::Format::bmp:
      if (const auto header = BmpCodec::header(start, got)) return Size{header->width, header->height};
      return std::nullopt;
    case ImageDecoder::Format::tiff:
      if (const auto size = TiffCodec::size(path)) return Size{size->first, size->second};
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace platform
