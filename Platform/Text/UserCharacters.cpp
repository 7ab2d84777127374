/*
 * Splits UTF-8 text into grapheme clusters and compares or converts it under Unicode canonical
 * equivalence, with ICU doing the work. Input is turned into a UTF-16 UnicodeString, handled
 * there, and written back as UTF-8 where text is returned. An ICU failure is not reported:
 * splitting falls back to code points, comparison answers false, and the normal forms return their
 * input.
 */
#include "Platform/Text/UserCharacters.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>

namespace platform::text {

std::vector<std::string> userCharacters(const std::string& utf8) {
  std::vector<std::string> out;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    // Without break data fall back to one character per code point.
    for (int32_t i = 0; i < text.length();) {
      // moveIndex32 steps over a whole surrogate pair, so U+1F600 gives one piece and not two
      // halves.
      const int32_t next = text.moveIndex32(i, 1);
      std::string piece;
      text.tempSubStringBetween(i, next).toUTF8String(piece);
      out.push_back(std::move(piece));
      i = next;
    }
    return out;
  }
  it->setText(text);
  int32_t start = it->first();
  // next() returns the end of the cluster that began at start, so "e" followed by U+0301 comes out
  // as one piece; empty text gives DONE at once.
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string piece;
    text.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

bool canonicallyEqual(const std::string& a, const std::string& b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  // Both calls share status; ICU functions do nothing once it holds a failure, so one check
  // afterwards covers both.
  const icu::UnicodeString da = nfd->normalize(icu::UnicodeString::fromUTF8(a), status);
  const icu::UnicodeString db = nfd->normalize(icu::UnicodeString::fromUTF8(b), status);
  return U_SUCCESS(status) && da == db;
}

namespace {

std::string normalized(const icu::Normalizer2* (*instance)(UErrorCode&), const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = instance(status);
  if (U_FAILURE(status)) return utf8;
  const icu::UnicodeString result = form->normalize(icu::UnicodeString::fromUTF8(utf8), status);
  if (U_FAILURE(status)) return utf8;
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace

std::string canonicalDecomposition(const std::string& utf8) {
  return normalized(icu::Normalizer2::getNFDInstance, utf8);
}

std::string canonicalComposition(const std::string& utf8) { return normalized(icu::Normalizer2::getNFCInstance, utf8); }

}  // namespace platform::text
