#pragma once
// Timing helpers for the benchmark programs: best of several runs after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

// The calling thread's processor time, best of several runs after a warm-up: on a machine other work
// shares, one core's rate without the time the thread waited to be scheduled (for work that runs on
// the calling thread alone).
inline double bestThreadSeconds(const std::function<void()>& fn, int runs = 5) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  fn();
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  }
  return best;
}

// Best times of our run and the yardstick's, run alternately so that both see the same moments
// of a machine that other work shares.
struct Pair {
  double ours, yardstick;
};
// A long case against a short yardstick: yardstickRuns timings of the yardstick after each of ours.
inline Pair pairedSeconds(const std::function<void()>& ours, const std::function<void()>& yardstick, int runs = 5,
                          int yardstickRuns = 1) {
  ours();
  yardstick();
  Pair best{1e30, 1e30};
  auto timed = [](const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < runs; ++i) {
    best.ours = std::min(best.ours, timed(ours));
    for (int j = 0; j < yardstickRuns; ++j) best.yardstick = std::min(best.yardstick, timed(yardstick));
  }
  return best;
}

// Best times of several cases run in turn, round after round (after a warm-up of each), so that
// every case sees the same moments of a shared machine: pairedSeconds for more than two.
// threadTime: the calling thread's processor time, as bestThreadSeconds takes it.
inline std::vector<double> alternatedSeconds(const std::vector<std::function<void()>>& cases, int runs = 5,
                                             bool threadTime = false) {
  auto now = [threadTime] {
    if (!threadTime) return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  for (const auto& fn : cases) fn();
  std::vector<double> best(cases.size(), 1e30);
  for (int i = 0; i < runs; ++i)
    for (size_t c = 0; c < cases.size(); ++c) {
      const double t0 = now();
      cases[c]();
      best[c] = std::min(best[c], now() - t0);
    }
  return best;
}

// The one-minute load average, printed beside figures taken on a machine other work shares.
inline std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a = "?";
  f >> a;
  return a;
}

// The processor's name as the kernel reports it.
inline std::string processorName() {
  std::ifstream f("/proc/cpuinfo");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(line.find_first_not_of(' ', colon + 1));
    }
  return "unknown processor";
}

// BENCH_ONLY=a,b runs only the sections of a program named there (all of them when unset).
inline bool section(const std::string& name) {
  const char* only = std::getenv("BENCH_ONLY");
  if (only == nullptr || *only == 0) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find("," + name + ",") != std::string::npos;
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
