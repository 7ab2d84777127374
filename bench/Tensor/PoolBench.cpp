// The thread pool on its own, against the OpenMP runtime's parallel loop (what parallelFor ran on
// before, and what oneDNN runs on) timed alternately in the same run:
//  - region: an empty region back to back, and after the workers have slept for 2 ms;
//  - chain: 64 matrix-vector regions over 4 MiB weights each (256 MiB, beyond the caches), the
//    shape of a token-by-token step, at 2/4/8 threads against the same chain at 1 thread and on
//    OpenMP;
//  - mixed: oneDNN products alternating with our element-wise regions, against each alone.
// `--load` repeats everything beside a competing process that keeps every core busy.
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "Common/BenchCommandLine.h"
#include "Common/Yardsticks.h"

namespace tensor::backend {
namespace {

using Body = std::function<void(int64_t, int64_t)>;
using Loop = void (*)(int64_t, int64_t, const Body&);

// The previous parallelFor: the same chunks in one OpenMP parallel loop.
void openmpFor(int64_t n, int64_t grain, const Body& fn) {
  const int threads = threadCount();
  if (n <= grain || threads == 1) return fn(0, n);
  const int64_t chunks = std::min<int64_t>(4 * int64_t{threads}, n / grain);
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast <int>(std::min <int64_t>(threads, chunks)))
  for (int64_t c = 0; c < chunks; ++c) fn(n * c / chunks, n * (c + 1) / chunks);
}
void poolFor(int64_t n, int64_t grain, const Body& fn) { parallelFor(n, grain, fn); }

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A competing process: one busy thread per core, until it is killed.
struct CompetingLoad {
  pid_t pid = -1;
  explicit CompetingLoad(int threads) {
    pid = fork();
    if (pid == 0) {
      std::vector<std::thread> spin;
      for (int i = 0; i < threads; ++i)
        spin.emplace_back([] {
          volatile double x = 1.0;
          for (;;) x = x * 1.0000001 + 1e-9;
        });
      for (auto& s : spin) s.join();
      _exit(0);
    }
  }
  ~CompetingLoad() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// y = W x for 64 distinct 1024 x 1024 float32 weights, one region per product.
struct MatvecChain {
  static constexpr int64_t kRows = 1024, kCols = 1024, kCount = 64;
  std::vector<float> w = std::vector<float>(size_t(kCount * kRows * kCols), 0.25f), x = std::vector<float>(kCols, 0.5f),
                     y = std::vector<float>(kRows);
  double bytes() const { return double(w.size()) * 4; }
  void run(Loop loop) {
    for (int64_t m = 0; m < kCount; ++m) {
      const float* wm = w.data() + m * kRows * kCols;
      loop(kRows, 16, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
          const float* row = wm + r * kCols;
          float acc[16] = {};
          for (int64_t k = 0; k < kCols; k += 16)
            for (int j = 0; j < 16; ++j) acc[j] += row[k + j] * x[size_t(k + j)];
          float s = 0;
          for (float a : acc) s += a;
          y[size_t(r)] = s;
        }
      });
    }
  }
};

std::vector<int> threadCounts(int most) {
  std::vector<int> t;
  for (int n : {2, 4, 8})
    if (n <= most) t.push_back(n);
  if (t.empty() || t.back() != most) t.push_back(most);
  return t;
}

void regionCosts(int most) {
  const Body empty = [](int64_t, int64_t) {};
  std::printf("empty region (1024 indices, grain 1), median microseconds, ours / OpenMP's:\n");
  for (int t : threadCounts(most)) {
    setThreadCount(t);
    std::vector<double> hot[2], cold[2];
    for (int round = 0; round < 21; ++round)
      for (int k = 0; k < 2; ++k) {
        const Loop loop = k == 0 ? poolFor : openmpFor;
        const double t0 = now();
        for (int i = 0; i < 200; ++i) loop(1024, 1, empty);
        hot[k].push_back((now() - t0) / 200);
        // Regions 2 ms apart: the workers have gone to sleep in between.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double t1 = now();
        loop(1024, 1, empty);
        cold[k].push_back(now() - t1);
      }
    std::printf("  %d threads: back to back %7.2f / %7.2f, after 2 ms asleep %7.2f / %7.2f\n", t, median(hot[0]) * 1e6,
                median(hot[1]) * 1e6, median(cold[0]) * 1e6, median(cold[1]) * 1e6);
  }
  std::fflush(stdout);
}

void chain(int most) {
  MatvecChain c;
  std::printf("64 matrix-vector regions over 4 MiB each (%.0f MiB):\n", c.bytes() / (1 << 20));
  for (int t : threadCounts(most)) {
    const auto one = bench::pairedSeconds(
        [&] {
          setThreadCount(t);
          c.run(poolFor);
        },
        [&] {
          setThreadCount(1);
          c.run(poolFor);
        },
        5);
    setThreadCount(t);
    const auto omp = bench::pairedSeconds([&] { c.run(poolFor); }, [&] { c.run(openmpFor); }, 5);
    char name[128];
    std::snprintf(name, sizeof name, "  %d threads vs 1 thread", t);
    bench::report(name, c.bytes() / one.ours / 1e9, c.bytes() / one.yardstick / 1e9, "GB/s", 1.0);
    std::snprintf(name, sizeof name, "  %d threads vs OpenMP's loop at %d", t, t);
    bench::report(name, c.bytes() / omp.ours / 1e9, c.bytes() / omp.yardstick / 1e9, "GB/s", 1.0);
  }
}

// A small float32 product through the backend (oneDNN, on OpenMP's threads) and an element-wise
// region over 64 K floats (ours): the two kinds of work a step alternates.
void mixed(int most) {
  std::vector<float> a = bench::randomF32(64 * 1024, 1), b = bench::randomF32(1024 * 1024, 2), c(64 * 1024),
                     v(65536, 1.0f);
  GemmDesc d;
  d.M = 64;
  d.N = d.K = 1024;
  d.transB = true;
  const auto product = [&] { gemm(d, a.data(), b.data(), c.data()); };
  const auto region = [&] {
    parallelFor(int64_t(v.size()), 4096, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) v[size_t(i)] = v[size_t(i)] * 0.999f + 0.001f;
    });
  };
  setThreadCount(most);
  const int reps = 50;
  const auto alone = bench::pairedSeconds(
      [&] {
        for (int i = 0; i < reps; ++i) product();
      },
      [&] {
        for (int i = 0; i < reps; ++i) region();
      },
      7);
  const double both = bench::bestSeconds(
      [&] {
        for (int i = 0; i < reps; ++i) {
          product();
          region();
        }
      },
      7);
  std::printf("oneDNN 64x1024x1024 f32 products and 64 K-float regions, %d of each, %d threads:\n", reps, most);
  std::printf("  products alone %.3f ms, regions alone %.3f ms, alternating %.3f ms\n", alone.ours * 1e3,
              alone.yardstick * 1e3, both * 1e3);
  bench::report("  alternating vs the sum of each alone", 1.0 / both, 1.0 / (alone.ours + alone.yardstick), "1/s", 0.9);
}

}  // namespace
}  // namespace tensor::backend

const bench::Usage usage{
    .synopsis = "tensor-pool-bench [--load]",
    .description =
        "The library's thread pool against OpenMP's parallel loop timed alternately: the cost of a\n"
        "region, a chain of memory-bound regions at 1 to 8 threads, and regions alternating with\n"
        "oneDNN's products. --load repeats it all beside a process keeping every core busy.\n",
    .sections = "region, chain, mixed"};

int main(int argc, char** argv) {
  using namespace tensor::backend;
  const auto args = bench::arguments(argc, argv, usage);
  bench::startBenchmark();
  const bool load = !args.empty() && args[0] == "--load";
  const int most = threadCount();
  const auto all = [&] {
    if (bench::section("region")) regionCosts(most);
    if (bench::section("chain")) chain(most);
    if (bench::section("mixed")) mixed(most);
    setThreadCount(most);
  };
  all();
  if (load) {
    const int cores = int(std::thread::hardware_concurrency());
    CompetingLoad competing(cores);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("--- beside a competing process of %d busy threads (load %s)\n", cores, bench::loadAverage().c_str());
    all();
  }
  return 0;
}
