#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flux2 {

// One logged step of a run.
struct LossHistoryEntry {
  int64_t step = 0;
  float loss = 0;
};

// The learning-curve chart: raw losses, a trailing moving average, grid lines with labels, a
// marker on the latest smoothed value and a legend, as one self-contained SVG document.
struct LearningCurve {
  // count values from min to max in equal steps (float arithmetic); [min] when count < 2.
  static std::vector<float> generateAxisLabels(float min, float max, int count);
  // The document for a history (none with fewer than two points). A window below 1 counts as 1.
  static std::optional<std::string> svg(const std::vector<LossHistoryEntry>& history, int smoothingWindow);
  // A float as the shortest decimal that reads back to it, always with a fractional part (60.0).
  static std::string formatFloat(float value);
};

}  // namespace flux2
