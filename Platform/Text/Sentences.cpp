/*
 * Splits text at the boundaries ICU finds, working in UTF-16 and converting each piece back to
 * UTF-8.
 */
#include "Platform/Text/Sentences.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace platform::text {

std::vector<std::string> sentences(const std::string& utf8) {
  std::vector<std::string> out;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  if (text.isEmpty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getDefault(), status));
  // Without an iterator the whole text counts as one sentence, so nothing is lost.
  if (U_FAILURE(status)) {
    out.push_back(utf8);
    return out;
  }
  it->setText(text);
  int32_t start = it->first();
  // Each end becomes the next start, so the pieces join up without gaps or overlap.
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string piece;
    text.tempSubStringBetween(start, end).toUTF8String(piece);
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace platform::text
