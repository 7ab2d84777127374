#pragma once

#include <string>
#include <vector>

namespace platform::text {

// UTF-8 text as Unicode scalar values; invalid sequences become U+FFFD.
std::u32string scalars(const std::string& utf8);
std::string toUtf8(const std::u32string& scalars);

// Full Unicode lowercasing (root locale), so one scalar may become several.
std::string lowercased(const std::string& utf8);

// General categories L* and M* (letters and marks), and Nd (decimal digits).
bool isLetterOrMark(char32_t c);
bool isDecimalDigit(char32_t c);
// General categories P* (punctuation).
bool isPunctuation(char32_t c);
// The Unicode White_Space property (spaces, tabs, line breaks, U+0085, U+2028, ...).
bool isWhiteSpace(char32_t c);

// Removes from both ends every scalar for which `drop` is true.
template <typename Predicate>
std::u32string trimmed(const std::u32string& text, Predicate drop) {
  size_t begin = 0, end = text.size();
  while (begin < end && drop(text[begin])) ++begin;
  while (end > begin && drop(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Trims white space and line breaks from both ends.
std::string trimmedWhiteSpace(const std::string& utf8);

}  // namespace platform::text
