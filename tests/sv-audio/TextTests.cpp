#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/Text/UserCharacters.h"
#include "sv-audio/Engine/CutLoop.h"
#include "sv-audio/Engine/LanguageCode.h"
#include "sv-audio/Engine/TextChunks.h"

using svaudio::chunks;
using svaudio::cutLoop;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

size_t length(const std::string& s) { return platform::text::userCharacters(s).size(); }

}  // namespace

TEST(CutLoop, CutsTheFirstUnitRepeatedFourTimes) {
  const std::pair<std::string, std::string> table[] = {
      {"ha ha ha ha ha ha", "ha"},
      {"abababababababab", "ab"},                                  // 16 characters: a unit of 1 is not there, "ab" is
      {"ababababababab", "ababababababab"},                        // 14 characters: too short to be looked at
      {"hello.... ......... world", "hello.... ......... world"},  // dots and spaces alone are never cut
      {"The quick brown fox jumps over it", "The quick brown fox jumps over it"},
      {"abcdefghi abcdefghi abcdefghi abcdefghi", "abcdefghi abcdefghi abcdefghi abcdefghi"},
      {"so I said no no no no and left", "so I said no"},
      {"\t  x x x x x x x x", "x"},                         // spaces and tabs trimmed from the prefix
      {repeat("\xE6\x97\xA5", 20), "\xE6\x97\xA5"},         // 日 twenty times
      {"e\xCC\x81" + repeat("\xC3\xA9", 16), "e\xCC\x81"},  // canonically equal characters repeat
  };
  for (const auto& [in, out] : table) EXPECT_EQ(cutLoop(in), out) << in;
}

TEST(TextChunks, PacksSentencesUpToTheLimit) {
  const std::string a = "A" + repeat("a", 148) + ".", b = "B" + repeat("b", 68) + ".";
  EXPECT_EQ(chunks("One sentence. Another one.", 220), (std::vector<std::string>{"One sentence. Another one."}));
  const auto two = chunks(a + " " + b, 220);  // 150 + 70 + 1 > 220
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], a);
  EXPECT_EQ(two[1], b);
  EXPECT_EQ(chunks("     ", 220), (std::vector<std::string>{"     "}));
  EXPECT_EQ(chunks("Line one.\n\nLine two.", 220), (std::vector<std::string>{"Line one. Line two."}));
}

TEST(TextChunks, CutsLongSentencesAtClauseMarksSpacesOrTheLimit) {
  // A comma at position 180 and none after it within the first 220 characters.
  const std::string withComma = repeat("w", 180) + ",  " + repeat("x", 117);
  auto pieces = chunks(withComma, 220);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], repeat("w", 180));
  EXPECT_EQ(pieces[1], repeat("x", 117));

  std::string words;
  while (length(words) < 300) words += "word ";
  pieces = chunks(words, 220);
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], repeat("word ", 43) + "word");  // the last space within 220 characters
  for (const auto& p : pieces) EXPECT_LE(length(p), 220u);

  pieces = chunks(repeat("z", 300), 220);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(length(pieces[0]), 220u);
  EXPECT_EQ(length(pieces[1]), 80u);

  std::vector<std::string> out;
  svaudio::sentences(repeat("y", 230) + " tail:", 220, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], "y" + repeat("y", 9) + " tail");  // the trailing colon goes with the cut
  out.clear();
  svaudio::sentences("," + repeat("q", 250), 220, out);
  // The empty piece before the comma is skipped; the rest is cut at the limit.
  EXPECT_EQ(out, (std::vector<std::string>{repeat("q", 220), repeat("q", 30)}));
}

// A long text of one sentence (megabytes arrive in practice): every cut is made where a short
// one's would be, and the chunks put back together give the text.
TEST(TextChunks, CutsAVeryLongSentenceIntoWholeWords) {
  const std::string text = repeat("word, ", 4000) + repeat("long ", 40000) + "end";
  const auto pieces = chunks(text, 220);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(length(p), 220u);
    EXPECT_NE(p.back(), ' ');
    joined += (joined.empty() ? "" : " ") + p;
  }
  // Only the commas at the cuts are dropped; every word stays, in order.
  auto withoutCommas = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    return s;
  };
  EXPECT_EQ(withoutCommas(joined), withoutCommas(text));
  EXPECT_EQ(pieces.front(), repeat("word, ", 35) + "word");  // the last comma within 220 characters
}

TEST(TextChunks, StopsAtACancelWhileCutting) {
  const std::string text = repeat("z", 5000) + ". " + repeat("word ", 2000);
  platform::serving::CancellationToken token;
  EXPECT_EQ(chunks(text, 220, &token), chunks(text, 220));
  token.cancel();
  EXPECT_THROW(chunks(text, 220, &token), platform::serving::Cancelled);
  std::vector<std::string> out;
  EXPECT_THROW(svaudio::sentences(repeat("z", 500), 220, out, &token), platform::serving::Cancelled);
  // A sentence that needs no cut finishes: the check is made between cuts.
  EXPECT_NO_THROW(svaudio::sentences("Short.", 220, out, &token));
}

TEST(TextChunks, CountsUserPerceivedCharacters) {
  // 150 accented letters written with combining marks are 150 characters, not 300 scalars.
  const std::string accented = repeat("e\xCC\x81", 150) + ".";
  EXPECT_EQ(chunks(accented, 220).size(), 1u);
  const std::string ideographic = repeat("\xE5\xAD\x97", 100) + "\xEF\xBC\x8C" + repeat("\xE5\xAD\x97", 150);
  const auto pieces = chunks(ideographic, 220);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(length(pieces[0]), 100u);
}

TEST(LanguageCode, FirstTwoCharactersLowercased) {
  EXPECT_EQ(svaudio::languageCode("PT-BR"), "pt");
  EXPECT_EQ(svaudio::languageCode("e"), "e");
  EXPECT_EQ(svaudio::languageCode(""), "");
}
