/*
 * Repairs or counts UTF-8 by walking the bytes with one shared scanner, which reports either a
 * good sequence or how many bytes to replace. Because both public functions advance by that same
 * step, their character counts agree.
 */
#include "Platform/Text/WellFormed.h"

namespace platform::text {

namespace {

// Length of the well-formed sequence at `at`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart to replace.
size_t sequenceLength(std::string_view s, size_t at, size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // These bounds apply to the second byte alone. The narrower ones shut out overlong forms (after
  // E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    need = 1;
  else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEC)
    need = 2;
  else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 >= 0xEE && b0 <= 0xEF)
    need = 2;
  else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3)
    need = 3;
  else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else
    return 0;
  for (size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[at + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The byte that breaks the sequence is not consumed: E2 82 41 fails at k = 2, so two bytes
      // become one U+FFFD and 41 is read afresh.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string wellFormedUtf8(std::string_view bytes, size_t characters) {
  std::string out;
  // Dividing first keeps characters * 4 from overflowing when characters is the size_t maximum.
  out.reserve(characters < bytes.size() / 4 ? characters * 4 : bytes.size());
  size_t i = 0;
  for (size_t kept = 0; i < bytes.size() && kept < characters; ++kept) {
    size_t bad = 0;
    const size_t n = sequenceLength(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

size_t wellFormedCharacters(std::string_view bytes) {
  size_t count = 0;
  for (size_t i = 0; i < bytes.size(); ++count) {
    size_t bad = 0;
    const size_t n = sequenceLength(bytes, i, bad);
    i += n > 0 ? n : bad;
  }
  return count;
}

}  // namespace platform::text
