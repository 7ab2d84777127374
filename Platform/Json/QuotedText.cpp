/*
 * Puts text in double quotes, walking it byte by byte. Bytes below 0x80 are looked up in an escape
 * table whose second half applies to JSON only. For JSON, longer UTF-8 sequences are validated and
 * copied whole, while the error form copies such bytes unchecked.
 */
#include "Platform/Json/QuotedText.h"

#include <cstdint>
#include <stdexcept>

namespace platform {
namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is malformed (overlong forms,
// surrogates and values beyond U+10FFFF included).
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t codePoint = 0;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none of
  // them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 0xE9.
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, and ED A0 80 to the
  // surrogate 0xD800.
  if (length == 3 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) return 0;
  if (length == 4 && (codePoint < 0x10000 || codePoint > 0x10FFFF)) return 0;
  return length;
}

// The escape of a byte below 0x80, or none when it stands as itself.
const char* escapeOf(unsigned char c, Escapes escapes) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
  }
  if (escapes != Escapes::json) return nullptr;
  switch (c) {
    case '/':
      return "\\/";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
  }
  return nullptr;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text, Escapes escapes) {
  static const char* hex = "0123456789abcdef";
  const bool json = escapes == Escapes::json;
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the tests below without
    // this cast.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && json) {
      const size_t length = utf8SequenceLength(text, i);
      // By now out already holds the opening quote and the text before the bad sequence; they are
      // not removed.
      if (length == 0) throw std::invalid_argument("string is not valid UTF-8");
      out.append(text, i, length);
      i += length;
      continue;
    }
    if (const char* escape = c < 0x80 ? escapeOf(c, escapes) : nullptr) {
      out += escape;
    } else if (json && c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

std::string quoted(std::string_view text, Escapes escapes) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text, escapes);
  return out;
}

}  // namespace platform
