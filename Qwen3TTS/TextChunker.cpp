#include "Qwen3TTS/TextChunker.h"

#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"

namespace qwen3tts {

namespace {

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c == ' ') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

size_t wordCount(const std::string& text) { return words(text).size(); }

std::string trim(const std::string& text) { return platform::text::trimmedWhiteSpace(text); }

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

std::string TextChunker::findNaturalBreak(const std::string& text, int maxWords) {
  const std::vector<std::string> all = words(text);
  if (int64_t(all.size()) <= maxWords) return text;
  std::string window;
  for (int i = 0; i < maxWords; ++i) window += (i ? " " : "") + all[size_t(i)];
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
  std::string current = trim(text);
  if (current.empty()) return {};
  if (int64_t(wordCount(current)) <= maxWords) return {current};
  std::vector<std::string> chunks;
  while (true) {
    const std::string piece = findNaturalBreak(current, maxWords);
    if (!trim(piece).empty()) chunks.push_back(trim(piece));
    // The rest: the current text without the piece's characters.
    const size_t k = platform::text::userCharacters(piece).size();
    const auto chars = platform::text::userCharacters(current);
    std::string rest;
    for (size_t i = k; i < chars.size(); ++i) rest += chars[i];
    rest = trim(rest);
    if (rest.empty()) break;
    if (rest == current) {  // no progress (a word limit below 1)
      chunks.push_back(rest);
      break;
    }
    current = rest;
  }
  return chunks;
}

}  // namespace qwen3tts
