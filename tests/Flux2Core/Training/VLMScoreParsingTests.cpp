#include <gtest/gtest.h>

#include "Flux2Core/Training/Loop/VLMScoreParsing.h"

namespace flux2 {
namespace {

TEST(VLMScoreParsing, RepliesToScores) {
  struct Case {
    std::string reply;
    int scene, style;
    std::string sceneReason;
  };
  const Case cases[] = {
      {R"({"scene_score": 72, "scene_reason": "same cat", "style_score": 65, "style_reason": "flat"})", 72, 65,
       "same cat"},
      // Thinking section and end marker cut off; scores clamped to 100.
      {"<think>hmm {no}</think>\n{\"scene_score\": 85, \"style_score\": 120}<|im_end|>", 85, 100, ""},
      // The cleaned span fails (two objects), the last raw object decodes.
      {R"(first {"scene_score": 1} then {"scene_score": 40, "style_score": 50})", 40, 50, ""},
      // No braces: keyword patterns. "7/10" is no score out of 100; style reads 80.
      {"Scene: 7/10, style 80/100.", 0, 80, ""},
      {"The scene_score: 55 and style_score\": 60", 55, 60, ""},
      {"I give 88 for scene", 88, 0, ""},
      {"nothing useful here", 0, 0, ""},
      // A fractional score fails the object; the fallback reads the digits.
      {R"({"scene_score": 72.5, "style_score": 65})", 72, 65, ""},
  };
  for (const Case& c : cases) {
    const VLMParsedScores s = VLMScoreParsing::parseVLMScores(c.reply);
    EXPECT_EQ(s.scene, c.scene) << c.reply;
    EXPECT_EQ(s.style, c.style) << c.reply;
    EXPECT_EQ(s.sceneReason, c.sceneReason) << c.reply;
  }
}

TEST(VLMScoreParsing, ExtractScoreRejectsValuesAbove100AndMissingKeywords) {
  // Only a pattern's first match counts: 250 is out of range, so the later 90 is never read.
  EXPECT_EQ(VLMScoreParsing::extractScore100("scene: 250, scene 90", "scene"), -1);
  EXPECT_EQ(VLMScoreParsing::extractScore100("style 42", "scene"), -1);
  EXPECT_EQ(VLMScoreParsing::extractScore100("SCENE_SCORE 33", "scene"), 33);
  EXPECT_EQ(VLMScoreParsing::extractScore100("scene 50", "sc(ene"), -1);  // does not compile
}

TEST(ScoreJSON, DecodingRules) {
  const ScoreJSON partial = ScoreJSON::decode(R"({"scene_score": 72, "style_score": 65, "scene_reason": "x"})");
  EXPECT_EQ(partial.sceneScore, 72);
  EXPECT_FALSE(partial.styleReason.has_value());
  const ScoreJSON empty = ScoreJSON::decode("{}");
  EXPECT_FALSE(empty.sceneScore || empty.styleScore || empty.sceneReason || empty.styleReason);
  EXPECT_FALSE(ScoreJSON::decode(R"({"scene_score": null})").sceneScore.has_value());
  EXPECT_THROW(ScoreJSON::decode(R"({"scene_score": "72"})"), std::invalid_argument);
  EXPECT_THROW(ScoreJSON::decode(R"({"scene_score": 72.5})"), std::invalid_argument);
  EXPECT_THROW(ScoreJSON::decode("[1]"), std::invalid_argument);
}

}  // namespace
}  // namespace flux2
