#pragma once
// Window starts of a long input for an encoder that takes only short windows.
#include <cstdint>
#include <vector>

namespace parakeet {

struct ParakeetWindowPlan {
  // Multiples of maxWindow below validFrames, plus (overlap) a half-way start after each when the
  // window is shorter than the input. Needs validFrames >= 0 and maxWindow > 0.
  static std::vector<int64_t> starts(int64_t validFrames, int64_t maxWindow, bool overlap);
};

}  // namespace parakeet
