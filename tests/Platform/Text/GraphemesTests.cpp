/*
 * Checks how text is cut and counted by user-perceived characters, where one character may span
 * several code points and many bytes. Tables pair a text and a count with the exact bytes
 * expected, first for short texts, then for texts long enough that only their front should be
 * looked at. The last test covers bytes that are not UTF-8.
 */
#include "Platform/Text/Graphemes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

using platform::Graphemes;

namespace {

std::string times(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(Graphemes, PrefixCountsUserPerceivedCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
    std::string expected;
  };
  // Three emoji of 4 bytes and two joiners of 3: 18 bytes that count as one character.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // joined emoji
  const std::string combining = "e\xCC\x81";                                       // e + acute
  const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1";                           // jamo pair
  const std::vector<Case> cases = {
      {"shorterKeptWhole", "ten chars!", 200, "ten chars!"},
      {"asciiCut", times("a", 250), 200, times("a", 200)},
      {"exactLength", times("b", 200), 200, times("b", 200)},
      {"combiningMarks", times(combining, 250), 200, times(combining, 200)},
      {"joinedEmoji", times(family, 3), 2, times(family, 2)},
      {"hangulJamo", times(hangul, 5), 1, hangul},
      {"crlfIsOne", "a\r\nb", 2, "a\r\n"},
      {"empty", "", 200, ""},
      {"zero", "abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Graphemes::prefix(c.text, c.count), c.expected) << c.name;
  // Seven accented letters and one family make 8.
  EXPECT_EQ(Graphemes::count(times(combining, 7) + family), 8u);
}

// A prefix is taken from the front of the text: its clusters match the whole text's even where one
// cluster is longer than any front part looked at, and a prefix of a huge text needs no memory
// in proportion to the text.
TEST(Graphemes, PrefixOfALongTextSplitsOnlyTheFront) {
  // Regional indicators pair up from the start of the text, so a front part that ends between two
  // halves must not shift the pairing: 301 flags are 602 code points.
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators
  const std::string longCluster = "a" + times("\xCC\x81", 3000);        // 6001 bytes, one character
  struct Case {
    const char* name;
    std::string text;
    size_t count;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"clusterLongerThanTheFront", times(longCluster, 3), 2, times(longCluster, 2)},
      {"clusterAcrossTheFrontsEnd", times("x", 255) + longCluster + "y", 256, times("x", 255) + longCluster},
      {"flagsPairUp", times(flag, 400), 301, times(flag, 301)},
      {"multibyteAtTheFrontsEnd", times("\xE2\x82\xAC", 1000), 200, times("\xE2\x82\xAC", 200)},
  };
  for (const auto& c : cases) EXPECT_EQ(Graphemes::prefix(c.text, c.count), c.expected) << c.name;

  const std::string huge(48u << 20, 'p');
  rusage before{};
  // Taken after `huge` exists, so its own 48 MiB are not in the difference.
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(Graphemes::prefix(huge, 50), std::string(50, 'p'));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Linux gives ru_maxrss in kilobytes, so the limit is 16 MiB, well under one copy of the text.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 << 10) << "kilobytes more at the peak";
}

TEST(Graphemes, MalformedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(Graphemes::prefix("a\xFF"
                              "b",
                              200),
            "a\xEF\xBF\xBD"
            "b");
  // The replacement counts as one character, so a count of 2 ends right after it. The literal is
  // split because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(Graphemes::prefix("a\xFF"
                              "b",
                              2),
            "a\xEF\xBF\xBD");
}

}  // namespace
