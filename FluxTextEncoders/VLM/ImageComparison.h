#pragma once

#include <string>

namespace fluxtext {

// A vision-language model's judgement of a generated image against its reference.
struct FluxImageComparison {
  int sceneScore = -1;  // content fidelity 0-100, -1 when the answer gives none
  int styleScore = -1;  // visual fidelity 0-100, -1 when the answer gives none
  std::string sceneReason;
  std::string styleReason;
  std::string rawResponse;  // the answer exactly as received

  bool operator==(const FluxImageComparison&) const = default;
};

// Reads a comparison answer: the last JSON object after any thinking block, else the scores and
// reasons found by keyword in free text. A score written out of 10 ("Style: 6/10") is brought to
// the 0-100 scale. Never fails.
struct ImageComparisonParser {
  static FluxImageComparison parse(const std::string& answer);
};

}  // namespace fluxtext
