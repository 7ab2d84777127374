/*
 * Maps the 256 byte values to printable characters and back through one table built on first use.
 * encoded goes from bytes to characters; appendBytes reverses it for a token.
 */
#include "Platform/Tokenizers/ByteLevel.h"

#include <vector>

#include "Platform/Tokenizers/Utf8.h"

namespace platform::tokenizers {

namespace {

struct Alphabet {
  std::array<std::string, 256> chars;
  // The 68 bytes that are not printable take 256 to 323, so characters stay below 512.
  std::vector<int> bytes = std::vector<int>(512, -1);  // character (below 512) -> byte

  Alphabet() {
    // Printable Latin-1 bytes stand for themselves; the others take 256, 257, ... in byte order.
    int next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Space (0x20) comes after 32 other unprintable bytes, so it becomes 256 + 32 = 288, U+0120.
      const char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
      appendUtf8(chars[b], c);
      bytes[c] = b;
    }
  }
};

const Alphabet& alphabet() {
  // A function-local static is built once even when several threads come here first.
  static const Alphabet instance;
  return instance;
}

}  // namespace

const std::string& ByteLevel::charsOf(unsigned char b) { return alphabet().chars[b]; }

int ByteLevel::byteOf(char32_t c) { return c < 512 ? alphabet().bytes[c] : -1; }

std::string ByteLevel::encoded(std::string_view text) {
  const auto& chars = alphabet().chars;
  std::string out;
  // No character of the alphabet is above U+0143, so two UTF-8 bytes are the most one byte can
  // need.
  out.reserve(text.size() * 2);
  for (unsigned char b : text) out += chars[b];
  return out;
}

void ByteLevel::appendBytes(std::string_view token, std::string& bytes) {
  const std::string text = repairedUtf8(token);
  for (size_t i = 0; i < text.size();) {
    const size_t n = characterLength(text, i);
    const int b = byteOf(characterAt(text, i));
    if (b >= 0)
      bytes += static_cast<char>(b);
    else
      bytes.append(text, i, n);
    i += n;
  }
}

}  // namespace platform::tokenizers
