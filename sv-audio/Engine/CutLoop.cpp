/*
 * Splits the text into user-perceived characters and tries unit lengths from 1 to 12 at each
 * start. The first unit found four times in a row ends the text after its first copy; without one
 * the text comes back unchanged.
 */
#include "sv-audio/Engine/CutLoop.h"

#include <unicode/uchar.h>

#include <vector>

#include "Platform/Text/UnicodeScalars.h"
#include "Platform/Text/UserCharacters.h"

namespace svaudio {
namespace {

bool isSpaceOrTab(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

}  // namespace

std::string cutLoop(const std::string& text) {
  const std::vector<std::string> chars = platform::text::userCharacters(text);
  const size_t n = chars.size();
  // Short texts are left alone even when they repeat: "hahahaha" has 8 characters and stays whole.
  if (n < 16) return text;
  // Compared in decomposed form, so canonically equivalent characters are equal.
  std::vector<std::string> keys;
  keys.reserve(n);
  for (const auto& c : chars) keys.push_back(platform::text::canonicalDecomposition(c));
  auto same = [&](size_t a, size_t b) { return keys[a] == keys[b]; };
  // Shorter units go first, so sixteen characters of "abab..." match at length 2 and leave "ab",
  // not "abab".
  for (size_t L = 1; L <= 12; ++L) {
    if (n < 4 * L) continue;
    for (size_t i = 0; i + 4 * L <= n; ++i) {
      bool repeats = true;
      for (size_t copy = 1; copy < 4 && repeats; ++copy)
        for (size_t k = 0; k < L && repeats; ++k) repeats = same(i + k, i + copy * L + k);
      if (!repeats) continue;
      bool onlyFiller = true;
      for (size_t k = 0; k < L && onlyFiller; ++k) onlyFiller = chars[i + k] == " " || chars[i + k] == ".";
      if (onlyFiller) continue;
      std::string prefix;
      for (size_t k = 0; k < i + L; ++k) prefix += chars[k];
      return platform::text::toUtf8(platform::text::trimmed(platform::text::scalars(prefix), isSpaceOrTab));
    }
  }
  return text;
}

}  // namespace svaudio
