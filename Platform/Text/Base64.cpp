/*
 * Decodes base64 four characters at a time, each group giving up to three bytes. Any fault in the
 * text discards what was decoded so far, so callers never get a partial result.
 */
#include "Platform/Text/Base64.h"

#include <cstdint>

namespace platform::text {

namespace {

// The 6-bit value of a character, or -1 outside the alphabet, which includes "=": the caller
// handles padding before asking.
int value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
  // Empty text passes and decodes to an empty vector, not nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (!last || k < 2) return std::nullopt;
        ++padding;
        v[k] = 0;
        continue;
      }
      // A character after padding is refused, as in "TQ=A".
      if (padding > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TWFu" has the values 19, 22, 5 and 46, which join into 0x4D616E, the bytes of "Man".
    const uint32_t triple = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                            (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<unsigned char>(triple >> 16));
    // Each "=" drops one byte from the end: "TQ==" gives only 0x4D.
    if (padding < 2) out.push_back(static_cast<unsigned char>((triple >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<unsigned char>(triple & 0xFF));
  }
  return out;
}

}  // namespace platform::text
