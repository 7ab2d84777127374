#include "sv-audio/Engine/Windows.h"

#include <algorithm>
#include <limits>

namespace svaudio {

std::vector<Window> windows(const std::vector<float>& x, int rate, double seconds) {
  const size_t N = x.size();
  const size_t n = static_cast<size_t>(std::max(seconds * rate, 0.0));
  if (n >= N) return {{0, N}};
  const size_t look = static_cast<size_t>(3 * rate);
  const size_t frame = static_cast<size_t>(rate / 10);
  const size_t half = static_cast<size_t>(rate / 20);
  std::vector<Window> out;
  size_t start = 0;
  for (;;) {
    const size_t nominal = start + n;
    const size_t end = std::min(nominal, N);
    size_t cut = end;
    if (nominal < N && frame > 0) {
      float best = std::numeric_limits<float>::max();
      // Windows of 3 s or less would reach before the start of the signal; stay inside it.
      for (size_t h = end > look ? end - look : 0; h + frame <= end; h += frame) {
        float energy = 0;
        for (size_t i = h; i < h + frame; ++i) energy += x[i] * x[i];
        if (energy < best) {
          best = energy;
          cut = h + half;
        }
      }
    }
    if (cut <= start) cut = end;  // a search that reached before this window's start
    out.emplace_back(start, cut);
    if (cut >= N) break;
    start = cut;
  }
  return out;
}

}  // namespace svaudio
