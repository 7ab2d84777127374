#pragma once
// Timing helpers for the benchmark programs: best of several runs after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace bench {

inline double bestSeconds(const std::function<void()>& fn, int runs = 5) {
  fn();  // warm-up: primitive creation, page faults
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// Best times of our run and the yardstick's, run alternately so that both see the same moments
// of a machine that other work shares.
struct Pair {
  double ours, yardstick;
};
inline Pair pairedSeconds(const std::function<void()>& ours, const std::function<void()>& yardstick, int runs = 5) {
  ours();
  yardstick();
  Pair best{1e30, 1e30};
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ours();
    auto t1 = std::chrono::steady_clock::now();
    yardstick();
    auto t2 = std::chrono::steady_clock::now();
    best.ours = std::min(best.ours, std::chrono::duration<double>(t1 - t0).count());
    best.yardstick = std::min(best.yardstick, std::chrono::duration<double>(t2 - t1).count());
  }
  return best;
}

// One line per case: what was measured, our figure, the yardstick's and ratio = ours/yardstick in
// throughput terms (higher is better; the target is printed alongside).
inline void report(const char* name, double ours, double yardstick, const char* unit, double target) {
  const double ratio = ours / yardstick;
  std::printf("%-58s ours %9.2f %-7s yardstick %9.2f %-7s ratio %5.2f (target >= %.2f)%s\n", name, ours, unit,
              yardstick, unit, ratio, target, ratio >= target ? "" : "  MISS");
  std::fflush(stdout);
}

}  // namespace bench
