// Window starts and the merging of overlapping windows' words.
#include <gtest/gtest.h>

#include "ParakeetASR/ParakeetWindowPlan.h"
#include "ParakeetASR/ParakeetWindowStitcher.h"

using parakeet::ParakeetDecodedWord;
using parakeet::ParakeetWindowPlan;
using parakeet::ParakeetWindowStitcher;

namespace {

ParakeetDecodedWord word(const std::string& text, double start, double end, float confidence = 0.9f) {
  ParakeetDecodedWord w;
  w.value.word = text;
  w.value.startTime = start;
  w.value.endTime = end;
  w.value.confidence = confidence;
  return w;
}

std::string text(const std::vector<ParakeetDecodedWord>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w.value.word;
  return s;
}

// Words of `texts` one every `step` seconds from `start`, 0.3 s long.
std::vector<ParakeetDecodedWord> spoken(const std::vector<std::string>& texts, double start, double step = 0.5,
                                        float confidence = 0.9f) {
  std::vector<ParakeetDecodedWord> out;
  for (size_t i = 0; i < texts.size(); ++i)
    out.push_back(
        word(texts[i], start + step * static_cast<double>(i), start + step * static_cast<double>(i) + 0.3, confidence));
  return out;
}

}  // namespace

TEST(ParakeetWindowPlan, StartsAtMultiplesAndHalfWays) {
  struct Case {
    int64_t valid, window;
    bool overlap;
    std::vector<int64_t> starts;
  } cases[] = {
      {0, 500, true, {}},
      {300, 500, true, {0}},
      {1200, 500, true, {0, 250, 500, 750, 1000}},
      {1200, 500, false, {0, 500, 1000}},
      {1200, 501, false, {0, 501, 1002}},
      {3, 1, true, {0, 1, 2}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParakeetWindowPlan::starts(c.valid, c.window, c.overlap), c.starts) << c.valid << " " << c.window;
}

TEST(ParakeetWindowStitcher, AnchorKeysIgnoreCaseQuotesAndPunctuation) {
  EXPECT_EQ(ParakeetWindowStitcher::anchorKey("Don\u2019t,"), "don't");
  EXPECT_EQ(ParakeetWindowStitcher::anchorKey("fox."), ParakeetWindowStitcher::anchorKey("Fox"));
  EXPECT_EQ(ParakeetWindowStitcher::anchorKey("\u2014"), "");
  EXPECT_EQ(ParakeetWindowStitcher::anchorKey("Cafe\u0301"), "caf\u00e9");
}

TEST(ParakeetWindowStitcher, MergesRepeatedOverlapWordsOnce) {
  ParakeetWindowStitcher s(0.32);
  s.append(spoken({"one", "two", "three", "four", "five", "six", "seven"}, 0.0), 0.0, 4.0, std::nullopt);
  // The second window repeats "four" … "seven" (times within 0.1 s) and goes on.
  s.append(spoken({"four", "five", "six", "seven", "eight", "nine"}, 1.55), 1.5, 5.5, std::nullopt);
  EXPECT_EQ(text(s.words()), "one two three four five six seven eight nine");
  EXPECT_EQ(s.coveredEnd(), 5.5);
}

TEST(ParakeetWindowStitcher, SingleMatchesNeedALongWordCloseInTime) {
  // The shared word's new copy lies just past the boundary of the time cut (1.75 s), so a cut by
  // time keeps both copies; an accepted match keeps one.
  struct Case {
    std::string shared;
    double shift;
    std::string expected;
  } cases[] = {
      {"a", 0.1, "x a a q r"},                    // one character is not enough
      {"quickly", 0.1, "x quickly q r"},          // seven are
      {"quickly", 0.7, "x quickly quickly q r"},  // too far apart to match
  };
  for (const auto& c : cases) {
    ParakeetWindowStitcher s(0.32);
    s.append({word("x", 0.5, 0.8), word(c.shared, 1.5, 1.8), word("y", 1.9, 2.2)}, 0.0, 2.5, std::nullopt);
    s.append({word(c.shared, 1.5 + c.shift, 1.8 + c.shift), word("q", 2.6, 2.9), word("r", 3.0, 3.3)}, 1.0, 4.0,
             std::nullopt);
    EXPECT_EQ(text(s.words()), c.expected) << c.shared << " " << c.shift;
  }
}

TEST(ParakeetWindowStitcher, HalfWayWindowAfterAPrimaryKeepsTheConfidentPrimaryWord) {
  // The half-way window hears other words in the overlap; its first word past the boundary is
  // less confident than the primary's last kept word, so the boundary moves to that word's end
  // and the doubtful word is dropped.
  ParakeetWindowStitcher s(0.32);
  s.append({word("keep", 3.0, 3.4, 0.95), word("last", 4.2, 4.9, 0.95)}, 0.0, 5.0, true);
  s.append({word("noise", 4.75, 4.85, 0.2), word("later", 5.5, 5.9, 0.8)}, 2.5, 7.5, false);
  EXPECT_EQ(text(s.words()), "keep last later");
  EXPECT_EQ(s.previousWasPrimary(), false);
}

TEST(ParakeetWindowStitcher, EmptyAndCoveredWindowsChangeNothing) {
  ParakeetWindowStitcher s(0.32);
  s.append({}, 0.0, 5.0, true);
  EXPECT_FALSE(s.coveredEnd());
  s.append(spoken({"a", "b"}, 0.0), 0.0, 5.0, true);
  s.append(spoken({"c"}, 3.0), 2.5, 5.0, false);
  EXPECT_EQ(text(s.words()), "a b");
  EXPECT_EQ(s.previousWasPrimary(), true);
}

TEST(ParakeetWindowStitcher, FinalisedTimesNeverGoBackAndStayInTheAudio) {
  ParakeetWindowStitcher s(0.32);
  ParakeetDecodedWord untimed;
  untimed.value.word = "c";
  s.append({word("a", 1.0, 1.5), word("b", 0.5, 0.2), untimed, word("d", 9.0, 12.0)}, 0.0, 10.0, std::nullopt);
  const auto f = s.finalized(10.0);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(*f[1].value.startTime, 1.0);  // moved up to the previous start
  EXPECT_EQ(*f[1].value.endTime, 1.0);    // an end before its start becomes the start
  EXPECT_EQ(*f[2].value.startTime, 1.0);
  EXPECT_EQ(*f[3].value.endTime, 10.0);
  EXPECT_EQ(s.words()[1].value.startTime, 0.5);  // the stitcher itself is unchanged
}
