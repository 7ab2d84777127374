/*
 * Runs sample model answers through the comparison parser and checks the scores and reasons that
 * come out of JSON, of JSON wrapped in other text and of plain lines. A score that cannot be found
 * is -1 and a missing reason is empty, while the raw answer is kept as it came.
 */
#include <gtest/gtest.h>

#include "FluxTextEncoders/VLM/ImageComparison.h"

namespace fluxtext {
namespace {

TEST(ImageComparisonParserTest, AnswersAndWhatTheyYield) {
  struct Case {
    const char* name;
    std::string answer;
    int scene, style;
    std::string sceneReason, styleReason;
  };
  // Free-text scores are brought to a scale of 100, so 6/10 yields 60. 85/10 lies above its own
  // scale: the score is dropped to -1, yet the reason behind it is kept.
  const Case cases[] = {
      {"plain JSON",
       R"({"scene_score": 85, "scene_reason": "same pose", "style_score": 70, "style_reason": "flatter colours"})", 85,
       70, "same pose", "flatter colours"},
      {"after a thinking block, end marker behind",
       "<think>{\"scene_score\": 1}</think>\n{\"scene_score\": 40, \"style_score\": 55}<|im_end|>", 40, 55, "", ""},
      {"no style score, no reasons", R"({"scene_score": 12})", 12, -1, "", ""},
      {"free text out of 100 and out of 10", "Scene: 80/100. Good match.\nStyle: 6/10. Different palette.", 80, 60,
       "Good match.", "Different palette."},
      {"neither keyword", "Looks nice to me.", -1, -1, "", ""},
      {"quoted score falls back to the keyword search",
       R"({"scene_score": "85", "style_score": 3, "scene_reason": "close"})", 85, 3, "close", ""},
      {"object without a scene score", R"({"style_score": 90})", -1, 90, "", ""},
      {"score above its scale", "Scene: 85/10. Odd.", -1, -1, "Odd.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ImageComparisonParser::parse(c.answer);
    EXPECT_EQ(result.sceneScore, c.scene);
    EXPECT_EQ(result.styleScore, c.style);
    EXPECT_EQ(result.sceneReason, c.sceneReason);
    EXPECT_EQ(result.styleReason, c.styleReason);
    EXPECT_EQ(result.rawResponse, c.answer);
  }
}

}  // namespace
}  // namespace fluxtext
