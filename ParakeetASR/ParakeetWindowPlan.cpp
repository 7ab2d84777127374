/*
 * Lists window starts in ascending order until one window reaches the end: 250 frames with window
 * 100 and overlap give 0, 50, 100, 150, 200.
 */
#include "ParakeetASR/ParakeetWindowPlan.h"

namespace parakeet {

std::vector<int64_t> ParakeetWindowPlan::starts(int64_t validFrames, int64_t maxWindow, bool overlap) {
  std::vector<int64_t> out;
  if (validFrames <= 0 || maxWindow <= 0) return out;
  for (int64_t d = 0;; d += maxWindow) {
    out.push_back(d);
    // A window of 1 has half-way offset 0 and would repeat d.
    if (overlap && maxWindow < validFrames && maxWindow > 1 && d + maxWindow / 2 < validFrames)
      out.push_back(d + maxWindow / 2);
    if (d + maxWindow >= validFrames) break;
  }
  return out;
}

}  // namespace parakeet
