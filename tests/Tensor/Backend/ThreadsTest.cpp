#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend {

namespace {

std::vector<std::pair<int64_t, int64_t>> chunksOf(int64_t n, int64_t grain) {
  std::mutex m;
  std::vector<std::pair<int64_t, int64_t>> chunks;
  parallelFor(n, grain, [&](int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lock(m);
    chunks.emplace_back(b, e);
  });
  std::sort(chunks.begin(), chunks.end());
  return chunks;
}

// The pool's thread count for one test, restored after it.
class ThreadCount {
 public:
  explicit ThreadCount(int n) : saved_(threadCount()) { setThreadCount(n); }
  ~ThreadCount() { setThreadCount(saved_); }

 private:
  int saved_;
};

size_t processThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Busy work that takes a while on any machine, so that chunks overlap in time.
void busy() {
  volatile double x = 1.0;
  for (int i = 0; i < 200000; ++i) x = x * 1.0000001 + 1e-9;
}

}  // namespace

TEST(ParallelFor, CoversEveryIndexOnceAndPartitionsTheSameWayEachRun) {
  struct Case {
    int64_t n, grain;
  };
  for (Case c : {Case{0, 1}, Case{1, 1}, Case{7, 100}, Case{1000, 1}, Case{1001, 64}, Case{100000, 3}}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.n));
    parallelFor(c.n, c.grain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)]++;
    });
    for (int64_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << c.n << " index " << i;
    const auto first = chunksOf(c.n, c.grain);
    EXPECT_EQ(first, chunksOf(c.n, c.grain));
    for (auto [b, e] : first) {
      if (c.n > c.grain) {
        EXPECT_GE(e - b, std::min(c.grain, c.n)) << "chunk smaller than the grain";
      }
    }
  }
}

TEST(ParallelFor, RethrowsAWorkerExceptionAndRunsNestedCallsInline) {
  EXPECT_THROW(parallelFor(1000, 1,
                           [](int64_t b, int64_t) {
                             if (b > 0) throw std::runtime_error("boom");
                           }),
               std::runtime_error);
  std::atomic<int64_t> total{0};
  parallelFor(64, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) parallelFor(10, 1, [&](int64_t x, int64_t y) { total += y - x; });
  });
  EXPECT_EQ(total.load(), 640);
}

TEST(ParallelFor, ThreadCountCanBeChanged) {
  const int before = threadCount();
  setThreadCount(2);
  EXPECT_EQ(threadCount(), 2);
  const auto two = chunksOf(1000, 1);
  EXPECT_GE(two.size(), 2u);
  EXPECT_LE(two.size(), 16u);  // a few chunks per thread, not one per index
  EXPECT_EQ(two, chunksOf(1000, 1));
  setThreadCount(1);
  EXPECT_EQ(chunksOf(1000, 1).size(), 1u);
  setThreadCount(before);
  EXPECT_EQ(threadCount(), before);
}

// Work of one grain or less runs on the calling thread as one call; above that a region uses no
// more threads than it has chunks; a nested region runs whole on the thread of its outer chunk.
TEST(ParallelFor, SmallWorkStaysOnTheCallerAndThreadsFollowTheChunks) {
  ThreadCount eight(8);
  const auto caller = std::this_thread::get_id();
  struct Case {
    int64_t n, grain;
    size_t mostThreads;
  };
  for (Case c : {Case{100, 100, 1}, Case{150, 100, 1}, Case{200, 100, 2}, Case{300, 100, 3}, Case{100000, 10, 8}}) {
    for (int repeat = 0; repeat < 5; ++repeat) {
      std::mutex m;
      std::set<std::thread::id> threads;
      int calls = 0;
      parallelFor(c.n, c.grain, [&](int64_t, int64_t) {
        busy();
        std::lock_guard<std::mutex> lock(m);
        threads.insert(std::this_thread::get_id());
        ++calls;
      });
      EXPECT_LE(threads.size(), c.mostThreads) << c.n << "/" << c.grain;
      if (c.mostThreads == 1) {
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(*threads.begin(), caller);
      }
    }
  }
  std::atomic<int> wrongThread{0}, innerCalls{0};
  parallelFor(32, 1, [&](int64_t, int64_t) {
    EXPECT_TRUE(insideParallelRegion());
    const auto outer = std::this_thread::get_id();
    parallelFor(1000, 1, [&](int64_t b, int64_t e) {
      innerCalls++;
      if (std::this_thread::get_id() != outer || b != 0 || e != 1000) wrongThread++;
    });
  });
  EXPECT_FALSE(insideParallelRegion());
  EXPECT_EQ(innerCalls.load(), 32);
  EXPECT_EQ(wrongThread.load(), 0);
}

// The first exception reaches the caller with its type and text; the chunks nobody had started
// are skipped; the pool serves the next region as usual.
TEST(ParallelFor, AnExceptionCancelsTheChunksNotYetStarted) {
  ThreadCount four(4);
  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  for (int repeat = 0; repeat < 3; ++repeat) {
    std::atomic<int> ran{0};
    std::atomic<bool> thrown{false};
    try {
      parallelFor(4 * 4, 1, [&](int64_t b, int64_t) {
        ran++;
        if (b == 0) {
          thrown = true;
          throw Refused("chunk 0 refused");
        }
        // The other chunks last until chunk 0 has failed, and long enough for its thread to mark
        // the rest skipped even when a busy machine takes it off the processor in between.
        while (!thrown) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
      FAIL() << "no exception";
    } catch (const Refused& e) {
      EXPECT_STREQ(e.what(), "chunk 0 refused");
    }
    // The thrower had chunk 0; at most one chunk per other thread had started meanwhile.
    EXPECT_LE(ran.load(), 4 + 3) << "repeat " << repeat;
  }
  EXPECT_EQ(chunksOf(1000, 1).size(), 32u);
}

// Two threads that start regions at the same time both get every index once, in the chunks a
// lone caller gets (one of them may run its chunks alone while the other holds the pool).
TEST(ParallelFor, CallersOnSeveralThreadsKeepTheirPartition) {
  ThreadCount four(4);
  const auto alone = chunksOf(10000, 7);
  std::vector<std::vector<std::pair<int64_t, int64_t>>> seen(4);
  std::vector<std::thread> callers;
  for (size_t t = 0; t < seen.size(); ++t)
    callers.emplace_back([&, t] {
      for (int repeat = 0; repeat < 50; ++repeat) {
        auto chunks = chunksOf(10000, 7);
        if (chunks != alone) {
          seen[t] = chunks;
          return;
        }
      }
      seen[t] = alone;
    });
  for (auto& c : callers) c.join();
  for (const auto& s : seen) EXPECT_EQ(s, alone);
}

// A oneDNN product called from inside a region runs on the thread that called it: no thread starts
// a team of its own. The same product called outside a region afterwards runs on OpenMP's whole
// team, which the process then has (twelve threads: more than any other test starts).
TEST(ParallelFor, ProductsInsideARegionRunOnTheirThreadAndOutsideOnAll) {
  ThreadCount twelve(12);
  const int64_t M = 256, N = 256, K = 256;
  std::vector<float> a(M * K, 0.5f), b(K * N, 0.25f), outside(M * N), inside(8 * M * N);
  GemmDesc d;
  d.M = M;
  d.N = N;
  d.K = K;
  parallelFor(1000, 1, [](int64_t, int64_t) {});  // the pool's workers exist
  const size_t before = processThreads();
  parallelFor(8, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t i = b0; i < b1; ++i) gemm(d, a.data(), b.data(), inside.data() + i * M * N);
  });
  EXPECT_EQ(processThreads(), before);
  gemm(d, a.data(), b.data(), outside.data());
  EXPECT_GT(processThreads(), before);
  for (int64_t i = 0; i < 8; ++i)
    EXPECT_TRUE(std::equal(outside.begin(), outside.end(), inside.begin() + i * M * N)) << "product " << i;
}

// After a burst of regions the workers spin only briefly, then sleep: the idle process uses almost
// no processor time.
TEST(ParallelFor, IdleWorkersSleep) {
  ThreadCount eight(8);
  for (int i = 0; i < 1000; ++i) parallelFor(1000, 1, [](int64_t, int64_t) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double cpu0 = processCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(processCpuSeconds() - cpu0, 0.05) << "processor seconds used in half a second of idling";
}

}  // namespace tensor::backend
