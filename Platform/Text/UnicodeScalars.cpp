/*
 * Converts between UTF-8 and whole code points, and classifies code points by their Unicode
 * properties through ICU. Trimming builds on both: it splits the text, drops white space by the
 * test here and encodes the rest again.
 */
#include "Platform/Text/UnicodeScalars.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace platform::text {

std::u32string scalars(const std::string& utf8) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  std::u32string out;
  // The length counts UTF-16 units, which is never less than the number of code points, so the
  // loop needs no reallocation.
  out.reserve(static_cast<size_t>(text.length()));
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // Steps by code point: U+1F600 takes two units, so i grows by 2 and its second half is not
    // read as a character.
    i = text.moveIndex32(i, 1);
  }
  return out;
}

std::string toUtf8(const std::u32string& scalars) {
  icu::UnicodeString text;
  for (char32_t c : scalars) text.append(static_cast<UChar32>(c));
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string lowercased(const std::string& utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  // The root locale keeps the result the same on every machine; under a Turkish one "I" would
  // become a dotless "ı".
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isLetterOrMark(char32_t c) {
  // The mask has one bit set, that of the character's general category, so a single test covers
  // all letter and mark categories.
  const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

// Takes decimal digits of any script, but not other numerals such as "²".
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool isPunctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string trimmedWhiteSpace(const std::string& utf8) {
  return toUtf8(trimmed(scalars(utf8), [](char32_t c) { return isWhiteSpace(c); }));
}

}  // namespace platform::text
