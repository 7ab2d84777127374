#pragma once

#include <array>
#include <string>
#include <string_view>

namespace platform::tokenizers {

// The byte-level alphabet: every byte is shown as one printable character, so that any byte string
// is a string of vocabulary characters.
class ByteLevel {
 public:
  // The UTF-8 of the character standing for byte b.
  static const std::string& charsOf(unsigned char b);
  // The byte a character stands for, or -1 for a character outside the alphabet.
  static int byteOf(char32_t c);
  // Every byte of `text` replaced by its character.
  static std::string encoded(std::string_view text);
  // Appends the bytes the token's characters stand for, one character at a time: a character
  // outside the alphabet stands for its own UTF-8 (ill-formed UTF-8 is repaired first).
  static void appendBytes(std::string_view token, std::string& bytes);
};

}  // namespace platform::tokenizers
