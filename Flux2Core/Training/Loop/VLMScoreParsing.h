#pragma once

#include <optional>
#include <string>

namespace flux2 {

// The JSON object of a score reply; absent keys and nulls give absent fields.
struct ScoreJSON {
  std::optional<int> sceneScore;           // "scene_score"
  std::optional<int> styleScore;           // "style_score"
  std::optional<std::string> sceneReason;  // "scene_reason"
  std::optional<std::string> styleReason;  // "style_reason"

  // Throws std::invalid_argument for text that is not a JSON object or a value of the wrong
  // kind (a score given as text or as a fraction).
  static ScoreJSON decode(const std::string& text);
};

// Scores 0…100 and reasons read from a vision-language model's comparison reply.
struct VLMParsedScores {
  int scene = 0;
  int style = 0;
  std::string sceneReason;
  std::string styleReason;
};

struct VLMScoreParsing {
  // The JSON object of the cleaned reply, then the last object of the raw reply, then keyword
  // patterns; a reply with nothing readable scores 0 and 0 (after a printed warning).
  static VLMParsedScores parseVLMScores(const std::string& reply);
  // The first score near the keyword that reads as an integer 0…100; −1 when none does.
  static int extractScore100(const std::string& text, const std::string& keyword);
};

}  // namespace flux2
