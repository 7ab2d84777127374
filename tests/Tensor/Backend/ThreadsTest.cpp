#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Tensor/Backend/Kernels.h"

using namespace tensor::backend;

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
  EXPECT_LE(two.size(), 8u);  // a few chunks per thread, not one per index
  EXPECT_EQ(two, chunksOf(1000, 1));
  setThreadCount(1);
  EXPECT_EQ(chunksOf(1000, 1).size(), 1u);
  setThreadCount(before);
  EXPECT_EQ(threadCount(), before);
}
