/*
 * Checks cutting and counting by code points, with ill-formed bytes replaced, on one table that
 * serves both functions.
 */
#include "Platform/Text/WellFormed.h"

#include <gtest/gtest.h>

using platform::text::wellFormedCharacters;
using platform::text::wellFormedUtf8;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// A prefix counts code points, a replaced ill-formed part as one, and never ends inside a sequence.
TEST(WellFormed, PrefixKeepsWholeCharactersAndReplacesIllFormedParts) {
  struct Case {
    const char* name;
    std::string text;
    size_t characters;
    std::string expected;
    size_t count;  // characters in the whole text
  };
  const std::string euro = "\xE2\x82\xAC";
  // A cut-off sequence is replaced as one part: E2 82 begins a valid character. A surrogate's ED
  // cannot be followed by A0, so its three bytes become three replacements, and C0 AF becomes two.
  const std::vector<Case> cases = {
      {"asciiCut", "abcdef", 4, "abcd", 6},
      {"shorterKeptWhole", "ab", 200, "ab", 2},
      {"multibyteNeverSplit", euro + euro + euro, 2, euro + euro, 3},
      {"combiningMarkIsItsOwnCodePoint", "e\xCC\x81" "e\xCC\x81", 3, "e\xCC\x81" "e", 4},
      {"strayContinuationIsOne", "a\x80" "b", 2, "a" + kReplacement, 3},
      {"truncatedSequenceIsOne", "a\xE2\x82", 5, "a" + kReplacement, 2},
      {"surrogateIsIllFormed", "\xED\xA0\x80", 5, kReplacement + kReplacement + kReplacement, 3},
      {"overlongIsIllFormed", "\xC0\xAF", 5, kReplacement + kReplacement, 2},
      {"zero", "abc", 0, "", 3},
      {"empty", "", 200, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wellFormedUtf8(c.text, c.characters), c.expected) << c.name;
    // Counts the whole text whatever the prefix limit: "abcdef" is cut to 4 characters but counts
    // 6.
    EXPECT_EQ(wellFormedCharacters(c.text), c.count) << c.name;
  }
  EXPECT_EQ(wellFormedUtf8("x\xFFy"), "x" + kReplacement + "y");
}

}  // namespace
