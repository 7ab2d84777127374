#include "sv-audio/Engine/TextChunks.h"

#include <unicode/uchar.h>

#include "Platform/Text/Sentences.h"
#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"

namespace svaudio {
namespace {

using Chars = std::vector<std::string>;

bool isClauseMark(const std::string& c) {
  return c == "," || c == ";" || c == ":" || c == "\xEF\xBC\x8C" || c == "\xE3\x80\x81";
}

// Judged by the character's first scalar.
char32_t firstScalar(const std::string& c) {
  const std::u32string s = platform::text::scalars(c);
  return s.empty() ? 0 : s[0];
}
bool isWhiteSpaceOrNewline(const std::string& c) { return platform::text::isWhiteSpace(firstScalar(c)); }
bool isWhiteSpaceOnly(const std::string& c) {
  const char32_t s = firstScalar(c);
  return s == U'\t' || u_charType(static_cast<UChar32>(s)) == U_SPACE_SEPARATOR;
}

template <typename Drop>
Chars trim(const Chars& s, Drop drop) {
  size_t begin = 0, end = s.size();
  while (begin < end && drop(s[begin])) ++begin;
  while (end > begin && drop(s[end - 1])) --end;
  return Chars(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string join(const Chars& s) {
  std::string out;
  for (const auto& c : s) out += c;
  return out;
}

}  // namespace

void sentences(const std::string& sentence, size_t max, std::vector<std::string>& pieces) {
  Chars s = trim(platform::text::userCharacters(sentence), isWhiteSpaceOrNewline);
  if (s.empty()) return;
  while (s.size() > max) {
    const Chars head(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(max));
    size_t cut = head.size();
    bool found = false;
    for (size_t k = head.size(); k-- > 0;)
      if (isClauseMark(head[k])) {
        cut = k;
        found = true;
        break;
      }
    if (!found)
      for (size_t k = head.size(); k-- > 0;)
        if (head[k] == " ") {
          cut = k;
          break;
        }
    const Chars piece = trim(Chars(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut)), isWhiteSpaceOnly);
    if (!piece.empty()) pieces.push_back(join(piece));
    s = trim(Chars(s.begin() + static_cast<std::ptrdiff_t>(cut), s.end()),
             [](const std::string& c) { return c == " " || isClauseMark(c); });
  }
  if (!s.empty()) pieces.push_back(join(s));
}

std::vector<std::string> chunks(const std::string& text, size_t max) {
  std::vector<std::string> pieces;
  for (const std::string& sentence : platform::text::sentences(text)) sentences(sentence, max, pieces);
  if (pieces.empty()) pieces.push_back(text);
  std::vector<std::string> result;
  std::string current;
  size_t currentLength = 0;
  for (const std::string& p : pieces) {
    const size_t length = platform::text::userCharacters(p).size();
    if (currentLength > 0 && currentLength + length + 1 > max) {
      result.push_back(current);
      current.clear();
      currentLength = 0;
    }
    if (currentLength == 0 && current.empty()) {
      current = p;
      currentLength = length;
    } else {
      current += " " + p;
      currentLength += 1 + length;
    }
  }
  if (!current.empty()) result.push_back(current);
  return result;
}

}  // namespace svaudio
