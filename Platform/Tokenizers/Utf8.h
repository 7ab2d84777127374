#pragma once

#include <string>
#include <string_view>

namespace platform::tokenizers {

// Well-formed UTF-8 of the input: each maximal ill-formed subpart becomes one U+FFFD, the way the
// reference tokenizers repair bytes.
std::string repairedUtf8(std::string_view bytes);

// Byte length of the well-formed character at `at` (which must be the start of one).
inline size_t characterLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Decodes the well-formed character at `at`.
char32_t characterAt(std::string_view text, size_t at);

void appendUtf8(std::string& out, char32_t c);

// Unicode White_Space, as the reference tokenizers' strip and whitespace rules use it.
bool isWhiteSpace(char32_t c);
// Alphabetic or numeric (the single-word test of added tokens).
bool isAlphanumeric(char32_t c);
// General category N*.
bool isNumeric(char32_t c);

}  // namespace platform::tokenizers
