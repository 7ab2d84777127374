#include "Qwen3TTS/TextChunker.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "Platform/Text/Graphemes.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"

namespace qwen3tts {

namespace {

// The first `limit` words of `text` (cut at spaces): only the front of a long text is read.
std::vector<std::string_view> words(std::string_view text, size_t limit = SIZE_MAX) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (out.size() < limit) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at == text.size()) break;
    const size_t end = std::min(text.find(' ', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

size_t wordCount(const std::string& text) { return words(text).size(); }

// Whether `text` has more than `maxWords` words.
bool longerThan(std::string_view text, int maxWords) {
  const size_t limit = size_t(std::max(maxWords, 0)) + 1;
  return int64_t(words(text, limit).size()) > maxWords;
}

std::string trim(const std::string& text) { return platform::text::trimmedWhiteSpace(text); }

// `text` without its leading white space; `text` is valid UTF-8.
std::string_view trimFront(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t next = at;
    UChar32 c;
    U8_NEXT(text.data(), next, text.size(), c);
    if (c < 0 || !platform::text::isWhiteSpace(char32_t(c))) break;
    at = next;
  }
  return text.substr(at);
}

bool isWhiteSpaceCharacter(const std::string& ch) {
  const std::u32string s = platform::text::scalars(ch);
  return !s.empty() && platform::text::isWhiteSpace(s[0]);
}

// Byte offset of the last occurrence of `needle` compared without regard to case, or npos.
size_t lastCaseless(const std::string& window, const std::string& needle) {
  const std::string lower = platform::text::lowercased(window);
  // Lower-casing can change byte lengths outside ASCII; the needles are ASCII, so map through the
  // characters to keep offsets on the original text.
  if (lower.size() != window.size()) {
    std::string folded;
    for (char c : window) folded.push_back(char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return folded.rfind(needle);
  }
  return lower.rfind(needle);
}

}  // namespace

const std::vector<std::string>& TextChunker::conjunctions() {
  static const std::vector<std::string> list = {" and then ",  " and ",       " but ",        " or ",       " so ",
                                                " because ",   " when ",      " while ",      " although ", " however ",
                                                " therefore ", " meanwhile ", " afterwards ", " finally ",  " then "};
  return list;
}

const std::vector<std::string>& TextChunker::phraseStarters() {
  static const std::vector<std::string> list = {" in the ", " on the ",   " at the ",   " for the ", " with the ",
                                                " to the ", " from the ", " into the ", " onto the "};
  return list;
}

std::optional<size_t> TextChunker::findSentenceEnd(const std::string& window) {
  const std::vector<std::string> chars = platform::text::userCharacters(window);
  std::optional<size_t> result;
  for (size_t i = 0; i < chars.size(); ++i) {
    const std::string& c = chars[i];
    if (c != "." && c != "!" && c != "?") continue;
    const bool end = i + 1 == chars.size() || isWhiteSpaceCharacter(chars[i + 1]);
    if (end && i >= 32) result = i + 1;
  }
  return result;
}

std::string TextChunker::findNaturalBreak(std::string_view text, int maxWords) {
  if (!longerThan(text, maxWords)) return std::string(text);
  std::string window;
  for (std::string_view word : words(text, size_t(std::max(maxWords, 0)))) {
    if (!window.empty()) window += ' ';
    window += word;
  }
  auto accept = [](const std::string& candidate) { return wordCount(candidate) >= size_t(minWords); };
  if (const auto n = findSentenceEnd(window)) {
    std::string prefix;
    const auto chars = platform::text::userCharacters(window);
    for (size_t i = 0; i < *n; ++i) prefix += chars[i];
    if (accept(prefix)) return prefix;
  }
  for (const char* mark : {";", ":", ","}) {
    const size_t at = window.rfind(mark);
    if (at == std::string::npos) continue;
    const std::string candidate = window.substr(0, at + 1);
    if (accept(candidate)) return candidate;
  }
  for (const auto* list : {&conjunctions(), &phraseStarters()})
    for (const std::string& word : *list) {
      const size_t at = lastCaseless(window, word);
      if (at == std::string::npos) continue;
      const std::string candidate = window.substr(0, at);
      if (accept(candidate)) return candidate;
    }
  return window;
}

std::vector<std::string> TextChunker::chunk(const std::string& text, int maxWords) {
  const std::string whole = trim(text);
  if (whole.empty()) return {};
  if (!longerThan(whole, maxWords)) return {whole};
  std::vector<std::string> chunks;
  // What is left to cut, narrowed from the front: copying the rest after every cut made a long
  // text cost its length times the number of its chunks. Each round reads only its window.
  std::string_view current = whole;
  while (true) {
    const std::string piece = findNaturalBreak(current, maxWords);
    if (!trim(piece).empty()) chunks.push_back(trim(piece));
    // The rest: the current text without the piece's characters.
    const size_t k = platform::text::userCharacters(piece).size();
    if (k == 0) {  // no progress (a word limit below 1)
      chunks.emplace_back(current);
      break;
    }
    current = trimFront(current.substr(platform::Graphemes::prefix(current, k).size()));
    if (current.empty()) break;
  }
  return chunks;
}

}  // namespace qwen3tts
