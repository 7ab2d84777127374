/*
 * Converts between UTF-8 bytes and code points and classifies characters by ICU's Unicode
 * properties.
 */
#include "Platform/Tokenizers/Utf8.h"

#include <unicode/uchar.h>

#include "Platform/Text/WellFormed.h"

namespace platform::tokenizers {

std::string repairedUtf8(std::string_view bytes) { return text::wellFormedUtf8(bytes); }

// `at` must be inside the text and on a lead byte. The lead's payload bits come first, then six
// bits per following byte: C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
char32_t characterAt(std::string_view text, size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return b0;
  const size_t n = characterLength(text, at);
  char32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  // The size check keeps a character cut off at the end from being read past the text.
  for (size_t k = 1; k < n && at + k < text.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4 + 6 + 6 bits: 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool isAlphanumeric(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || isNumeric(c);
}

// The mask covers decimal digits, letter numbers and other numbers, so "½" counts too.
bool isNumeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

}  // namespace platform::tokenizers
