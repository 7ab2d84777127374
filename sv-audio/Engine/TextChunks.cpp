/*
 * Cuts a text into chunks of limited length for synthesis. chunks splits it into sentences, has
 * each one trimmed and, if too long, cut by sentences, and then packs the pieces greedily into
 * chunks joined with a space. Lengths are counted in user-perceived characters throughout, not
 * bytes, so no cut falls inside a character.
 */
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
// Unlike the test above, this one leaves newlines alone: it takes a tab or a Unicode space
// separator.
bool isWhiteSpaceOnly(const std::string& c) {
  const char32_t s = firstScalar(c);
  return s == U'\t' || u_charType(static_cast<UChar32>(s)) == U_SPACE_SEPARATOR;
}

// The characters [begin, end) of `s` with those that `drop` accepts removed from both ends: the
// cutting below narrows one range over the sentence's characters instead of copying what remains.
template <typename Drop>
void trim(const Chars& s, size_t& begin, size_t& end, Drop drop) {
  while (begin < end && drop(s[begin])) ++begin;
  while (end > begin && drop(s[end - 1])) --end;
}

std::string join(const Chars& s, size_t begin, size_t end) {
  std::string out;
  for (size_t k = begin; k < end; ++k) out += s[k];
  return out;
}

bool isSpaceOrClauseMark(const std::string& c) { return c == " " || isClauseMark(c); }

}  // namespace

// What remains is always the range [begin, end) of `s`; each round takes one piece off its front.
// `max` has to be above 0, since a cut at the limit would otherwise take nothing.
void sentences(const std::string& sentence, size_t max, std::vector<std::string>& pieces,
               const platform::serving::CancellationToken* cancel) {
  const Chars s = platform::text::userCharacters(sentence);
  size_t begin = 0, end = s.size();
  trim(s, begin, end, isWhiteSpaceOrNewline);
  while (end - begin > max) {
    if (cancel) cancel->check();
    const size_t headEnd = begin + max;
    size_t cut = headEnd;
    bool found = false;
    // Looks backwards from the last character within the limit. A clause mark wins over a space
    // even when the space is nearer the limit; with neither, the cut stays at the limit and drops
    // no character.
    for (size_t k = headEnd; k-- > begin;)
      if (isClauseMark(s[k])) {
        cut = k;
        found = true;
        break;
      }
    if (!found)
      for (size_t k = headEnd; k-- > begin;)
        if (s[k] == " ") {
          cut = k;
          break;
        }
    // The piece ends before the mark or space at the cut, so a clause mark that was cut at is not
    // spoken as part of it.
    size_t pieceBegin = begin, pieceEnd = cut;
    trim(s, pieceBegin, pieceEnd, isWhiteSpaceOnly);
    if (pieceEnd > pieceBegin) pieces.push_back(join(s, pieceBegin, pieceEnd));
    // The mark or space at the cut always goes, so every round moves on.
    begin = cut;
    trim(s, begin, end, isSpaceOrClauseMark);
  }
  if (end > begin) pieces.push_back(join(s, begin, end));
}

std::vector<std::string> chunks(const std::string& text, size_t max,
                                const platform::serving::CancellationToken* cancel) {
  std::vector<std::string> pieces;
  for (const std::string& sentence : platform::text::sentences(text)) {
    if (cancel) cancel->check();
    sentences(sentence, max, pieces, cancel);
  }
  // A text with nothing but white space yields no piece and is passed on as it is.
  if (pieces.empty()) pieces.push_back(text);
  std::vector<std::string> result;
  std::string current;
  size_t currentLength = 0;
  for (const std::string& p : pieces) {
    const size_t length = platform::text::userCharacters(p).size();
    // The 1 is the joining space. With a limit of 220, a chunk of 150 still takes a piece of 69
    // (150 + 69 + 1 = 220), while one of 70 starts a new chunk.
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
