/*
 * Decodes uncompressed BMP images of 1 to 32 bits per pixel into RGB. The size comes from a first
 * look at the headers, on which the layout reader builds to find masks, palette and pixel offset,
 * refusing whatever it cannot decode. Decoding then checks the whole pixel array against the
 * buffer once, so the loops read rows without further checks. Alpha values are gathered beside the
 * image and applied only after the last row.
 */
#include "Platform/Image/BmpCodec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>

namespace platform {
namespace {

// Built from single bytes, so neither the alignment of the data nor the machine's byte order
// matters.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

constexpr uint32_t kRgb = 0, kBitfields = 3, kAlphaBitfields = 6;
constexpr size_t kFileHeader = 14;

// Everything the pixel loop needs, read from the file and info headers.
struct Layout {
  BmpCodec::Header size;
  uint32_t bitsPerPixel = 0;
  uint32_t compression = kRgb;
  std::array<uint32_t, 4> masks{};  // red, green, blue, alpha; used for 16 and 32 bits
  size_t paletteOffset = 0;
  size_t paletteEntries = 0;
  size_t paletteEntryBytes = 4;
  size_t pixelOffset = 0;
};

std::optional<Layout> readLayout(const uint8_t* bytes, size_t size) {
  const auto header = BmpCodec::header(bytes, size);
  if (!header) return std::nullopt;
  Layout layout;
  layout.size = *header;
  layout.pixelOffset = le32(bytes + 10);
  const uint8_t* info = bytes + kFileHeader;
  const size_t infoSize = le32(info);
  // The header call has checked only the first 30 bytes; this bound covers the info header fields
  // read below.
  if (kFileHeader + infoSize > size) return std::nullopt;
  if (infoSize == 12) {  // the old core header: 16-bit sizes, three-byte palette entries
    if (le16(info + 8) != 1) return std::nullopt;
    layout.bitsPerPixel = le16(info + 10);
    layout.paletteEntryBytes = 3;
  } else {
    if (le16(info + 12) != 1) return std::nullopt;
    layout.bitsPerPixel = le16(info + 14);
    layout.compression = le32(info + 16);
    layout.paletteEntries = le32(info + 32);
  }

  size_t afterHeader = kFileHeader + infoSize;
  const uint32_t bits = layout.bitsPerPixel;
  if (layout.compression == kBitfields || layout.compression == kAlphaBitfields) {
    if (bits != 16 && bits != 32) return std::nullopt;
    const size_t count = layout.compression == kAlphaBitfields ? 4 : 3;
    // One address serves both cases: byte 40 is just past a 40-byte header and is also where
    // longer headers keep their masks. Three masks need a header of at least 52 bytes there, four
    // need 56.
    const uint8_t* masks = info + 40;
    if (infoSize == 40) {  // the masks follow the header
      if (afterHeader + count * 4 > size) return std::nullopt;
      // A palette or any later data would start after the masks, so the offset moves along with
      // them.
      afterHeader += count * 4;
    } else if (infoSize < 40 + count * 4) {
      return std::nullopt;
    }
    for (size_t i = 0; i < count; ++i) layout.masks[i] = le32(masks + i * 4);
    // Longer headers have room for an alpha mask even when the compression names only three.
    if (count == 3 && infoSize >= 56) layout.masks[3] = le32(info + 52);
  } else if (layout.compression == kRgb) {
    // Five bits for each colour with the top bit unused. In the 32-bit case below, the fourth byte
    // is likewise ignored, as the alpha mask stays zero.
    if (bits == 16) layout.masks = {0x7C00, 0x03E0, 0x001F, 0};
    else if (bits == 24 || bits == 32) layout.masks = {0xFF0000, 0xFF00, 0xFF, 0};
    else if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return std::nullopt;
  } else {
    return std::nullopt;  // run-length or embedded PNG/JPEG
  }
  if (bits <= 8) {
    // Four bits allow 16 entries. A count of zero stands for the full palette, and a larger count
    // is cut to it, since no index could reach further.
    const size_t most = size_t(1) << bits;
    if (layout.paletteEntries == 0 || layout.paletteEntries > most) layout.paletteEntries = most;
    layout.paletteOffset = afterHeader;
    if (layout.paletteOffset + layout.paletteEntries * layout.paletteEntryBytes > size) {
      // Some writers store fewer entries than they claim: keep those that are there.
      const size_t there = (size - std::min(size, layout.paletteOffset)) / layout.paletteEntryBytes;
      if (there == 0) return std::nullopt;
      layout.paletteEntries = std::min(layout.paletteEntries, there);
    }
  }
  return layout;
}

// A masked field widened (by repeating its bits) or narrowed to 8 bits, as bitmap readers commonly do.
uint8_t field(uint32_t value, uint32_t mask) {
  // Without this return the shift would be 32, which is undefined for a 32-bit value.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  // For mask 0x7C00 the shift is 10 and the width 5. A field value of 16 is then repeated to the
  // ten bits 1000010000, of which the top eight give 132; 31 gives 255.
  const int width = 32 - std::countl_zero(mask >> shift);
  const uint64_t v = (value & mask) >> shift;
  if (width >= 8) return uint8_t(v >> (width - 8));
  uint64_t out = 0;
  int filled = 0;
  while (filled < 8) out = out << width | v, filled += width;
  return uint8_t(out >> (filled - 8));
}

}  // namespace

std::optional<BmpCodec::Header> BmpCodec::header(const uint8_t* bytes, size_t size) {
  // These 30 bytes reach to the end of the bit count in either kind of header, so callers that
  // read only that much stay inside the buffer.
  if (size < kFileHeader + 16 || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;
  const uint8_t* info = bytes + kFileHeader;
  const size_t infoSize = le32(info);
  int64_t width, height;
  if (infoSize == 12) {
    width = le16(info + 4);
    // A negative height means that rows are stored from the top down.
    height = int16_t(le16(info + 6));
  } else if (infoSize >= 40) {
    width = int32_t(le32(info + 4));
    height = int32_t(le32(info + 8));
  } else {
    return std::nullopt;
  }
  // INT32_MIN has no positive counterpart in an int, so its absolute value could not be returned.
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
  return Header{int(width), int(std::abs(height)), height < 0};
}

// Works from the start of a file alone: the pixel offset plus all rows, counted as uncompressed.
// The size passed in only has to cover the headers' first 30 bytes.
std::optional<uint64_t> BmpCodec::fileBytes(const uint8_t* bytes, size_t size) {
  const auto h = header(bytes, size);
  if (!h || !decodableSize(uint64_t(h->width), uint64_t(h->height))) return std::nullopt;
  const uint8_t* info = bytes + kFileHeader;
  const uint32_t bits = le32(info) == 12 ? le16(info + 10) : le16(info + 14);
  if (bits == 0 || bits > 32) return std::nullopt;
  // Rows are padded to whole 32-bit words: 3 pixels of 24 bits are 72 bits, which round up to 3
  // words or 12 bytes.
  const uint64_t stride = (uint64_t(h->width) * bits + 31) / 32 * 4;
  return uint64_t(le32(bytes + 10)) + stride * uint64_t(h->height);
}

std::optional<RgbImage> BmpCodec::decode(const std::vector<uint8_t>& bytes, Alpha alpha) {
  const auto layout = readLayout(bytes.data(), bytes.size());
  if (!layout) return std::nullopt;
  const auto [width, height, topDown] = layout->size;
  if (!decodableSize(uint64_t(width), uint64_t(height))) return std::nullopt;
  const uint32_t bits = layout->bitsPerPixel;
  const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
  // The offset is compared first, so that the subtraction cannot wrap around.
  if (layout->pixelOffset > bytes.size() || stride * uint64_t(height) > bytes.size() - layout->pixelOffset)
    return std::nullopt;

  const uint8_t* palette = bytes.data() + layout->paletteOffset;
  const auto& masks = layout->masks;
  const bool hasAlpha = masks[3] != 0;
  RgbImage image(width, height);
  std::vector<uint8_t> alphas(hasAlpha ? size_t(width) * size_t(height) : 0);
  for (int y = 0; y < height; ++y) {
    // Rows are normally stored from the bottom up: with a height of 4, output row 0 is stored row
    // 3.
    const uint8_t* row = bytes.data() + layout->pixelOffset + stride * uint64_t(topDown ? y : height - 1 - y);
    for (int x = 0; x < width; ++x) {
      uint8_t* out = image.pixel(x, y);
      if (bits <= 8) {
        const size_t bit = size_t(x) * bits;
        // The leftmost pixel sits in the highest bits. With 2 bits per pixel, x = 5 starts at bit
        // 10, so byte 1 is shifted right by 4 and its bits 5 and 4 remain.
        const uint32_t index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // The palette may be shorter than the indices allow; those past its end turn black instead
        // of reading beyond it.
        if (index >= layout->paletteEntries) {
          out[0] = out[1] = out[2] = 0;
          continue;
        }
        const uint8_t* entry = palette + index * layout->paletteEntryBytes;  // blue, green, red
        out[0] = entry[2], out[1] = entry[1], out[2] = entry[0];
        continue;
      }
      uint32_t value;
      if (bits == 16) value = le16(row + size_t(x) * 2);
      else if (bits == 24) value = row[x * 3] | uint32_t(row[x * 3 + 1]) << 8 | uint32_t(row[x * 3 + 2]) << 16;
      else value = le32(row + size_t(x) * 4);
      for (int c = 0; c < 3; ++c) out[c] = field(value, masks[size_t(c)]);
      if (hasAlpha) alphas[size_t(y) * size_t(width) + size_t(x)] = field(value, masks[3]);
    }
  }
  // Writers that declare an alpha mask and leave it all zero mean an opaque image.
  const bool blend = alpha == Alpha::overBlack && hasAlpha &&
                     std::any_of(alphas.begin(), alphas.end(), [](uint8_t a) { return a != 0; });
  // Blending has to wait for the full pass, because a single nonzero alpha anywhere decides
  // whether the channel counts.
  if (blend)
    for (size_t i = 0; i < alphas.size(); ++i)
      for (size_t c = 0; c < 3; ++c) {
        uint8_t& v = image.pixels[i * 3 + c];
        v = blendOntoBlack(v, alphas[i]);
      }
  return image;
}

}  // namespace platform
