/*
 * Checks the statistics over timed samples and the sampler that collects them.
 * TimeWeightedStatistics weights a value by the time it stands for, and the coverage mode decides
 * which stretch that is. MetricsSampler gets its clock and its sample source from outside, so
 * tests can insert samples directly or let the thread run on a scripted clock. Where the real
 * thread takes part, the tests wait for samples and check bounds, never exact timing.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "MLXProfiler/MetricsSampler.h"
#include "MLXProfiler/TimeWeightedStatistics.h"

namespace mlxprofiler {
namespace {

using Coverage = SampleCoverage;

std::vector<TimedValue> series(std::initializer_list<std::pair<uint64_t, double>> points) {
  std::vector<TimedValue> out;
  for (const auto& [t, v] : points) out.push_back({t, v});
  return out;
}

// One window over a set of points. An empty expected value means that no statistics can be given.
struct AggregateCase {
  const char* what;
  std::vector<TimedValue> points;
  uint64_t start, end;
  Coverage coverage;
  std::optional<SampleAggregate> expected;
};

// Midpoint: a point covers half the way to each neighbour, so the mean is (5*1 + 10*2 + 5*3) / 20
// = 2. Trailing: a point covers the time since the one before it, so the mean is (10*2 + 10*3) /
// 20 = 2.5. The first point then weighs nothing and drops out, which is why count is 2 and minimum
// 2.
TEST(TimeWeightedStatisticsTest, WeightsEachPointByTheStretchItStandsFor) {
  const auto three = series({{0, 1}, {10, 2}, {20, 3}});
  const AggregateCase cases[] = {
      {"midpoint weights 5, 10, 5", three, 0, 20, Coverage::midpoint, SampleAggregate{3, 2.0, 2, 1, 3, 1, 3}},
      {"trailing weights 0, 10, 10", three, 0, 20, Coverage::trailing, SampleAggregate{2, 2.5, 2, 2, 3, 2, 3}},
      {"out of time order", series({{20, 3}, {0, 1}, {10, 2}}), 0, 20, Coverage::midpoint,
       SampleAggregate{3, 2.0, 2, 1, 3, 1, 3}},
      {"a lone point stands for a microsecond", series({{100, 7}}), 0, 1000, Coverage::midpoint,
       SampleAggregate{1, 7, 7, 7, 7, 7, 7}},
      {"a lone trailing point stands for nothing", series({{100, 7}}), 0, 1000, Coverage::trailing, std::nullopt},
      {"empty window", three, 10, 10, Coverage::midpoint, std::nullopt},
      {"no points", {}, 0, 10, Coverage::midpoint, std::nullopt},
      {"points outside the window", three, 100, 200, Coverage::midpoint, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = TimeWeightedStatistics::aggregate(c.points, c.start, c.end, c.coverage);
    // Stops the test on a mismatch, since the lines below read both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->count, c.expected->count) << c.what;
    EXPECT_DOUBLE_EQ(got->mean, c.expected->mean) << c.what;
    EXPECT_EQ(got->median, c.expected->median) << c.what;
    EXPECT_EQ(got->p10, c.expected->p10) << c.what;
    EXPECT_EQ(got->p90, c.expected->p90) << c.what;
    EXPECT_EQ(got->minimum, c.expected->minimum) << c.what;
    EXPECT_EQ(got->maximum, c.expected->maximum) << c.what;
  }
}

// A sampler that is not started, with a clock fixed at 0. Its source attaches a system snapshot
// just when asked, so the presence of one shows what the sampler requested.
std::shared_ptr<MetricsSampler> idleSampler(int intervalMs = 16, bool trackSystemMemory = false) {
  return MetricsSampler::make(
      intervalMs, 500, trackSystemMemory, GPUUtilizationBackend::deviceUtilization, [] { return uint64_t(0); },
      [](GPUUtilizationReader&, bool withSystem) {
        MetricsSample s;
        if (withSystem) s.systemMemory = SystemMemorySnapshot{};
        return s;
      });
}

// The threshold is inclusive: the 6 s between 1 s and 7 s count at 5 and at 6, but not at 6.5.
TEST(MetricsSamplerTest, GapsAreConsecutiveSamplesAtLeastTheThresholdApart) {
  auto sampler = idleSampler();
  // The repeated 8 s and the late 7.5 s must add no gap. Timestamps are unsigned, so subtracting a
  // later time from an earlier one would wrap round to a huge distance.
  for (uint64_t t : {0ull, 1000000ull, 7000000ull, 8000000ull, 8000000ull, 7500000ull}) {
    MetricsSample s;
    s.timestampUs = t;
    sampler->insert(s);
  }
  const std::vector<SamplingGap> one{{1000000, 7000000}};
  EXPECT_EQ(sampler->gaps(5), one);
  EXPECT_EQ(sampler->gaps(6), one);
  EXPECT_EQ(one[0].durationSeconds(), 6.0);
  EXPECT_TRUE(sampler->gaps(6.5).empty());
  // Without two samples there is no gap, even at threshold 0.
  EXPECT_TRUE(idleSampler()->gaps(0).empty());
}

TEST(MetricsSamplerTest, StartsOneThreadAndStopTakesAFinalSample) {
  auto untouched = idleSampler();
  // Stopping a sampler that never ran takes no final sample.
  untouched->stop();
  EXPECT_TRUE(untouched->samples().empty());

  auto sampler = idleSampler(1, true);
  sampler->start();
  sampler->start();
  // A busy machine can keep the new thread from running for a while; a stop before its first
  // sample leaves only the final one.
  for (int i = 0; i < 5000 && sampler->samples().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sampler->stop();
  const auto samples = sampler->samples();
  ASSERT_GE(samples.size(), 2u);
  EXPECT_TRUE(samples.front().systemMemory);  // the thread's first sample
  EXPECT_TRUE(samples.back().systemMemory);   // the final one, whatever the schedule
  // A repeated stop is harmless to the list: the final sample is taken once per run.
  sampler->stop();
  EXPECT_EQ(sampler->samples().size(), samples.size());

  // Started again, it appends to the same list.
  sampler->start();
  sampler->stop();
  // Even if the new thread gets no turn before the stop, the final sample makes the list longer.
  EXPECT_GT(sampler->samples().size(), samples.size());
}

// System memory is due every 500 ms, and the clock moves 16 ms per sample. After 31 samples 496 ms
// have passed, which is too early; after 32 it is 512 ms. Snapshots therefore fall on samples 0,
// 32 and 64.
TEST(MetricsSamplerTest, SystemMemoryRidesOnOneSampleInThirtyTwo) {
  // Atomic because the sampler's thread advances it, and declared before the sampler because the
  // clock refers to it.
  std::atomic<uint64_t> now{0};
  auto sampler = MetricsSampler::make(
      1, 500, true, GPUUtilizationBackend::deviceUtilization,
      [&] { return now.fetch_add(16000); },  // 16 ms further at every sample
      [](GPUUtilizationReader&, bool withSystem) {
        MetricsSample s;
        if (withSystem) s.systemMemory = SystemMemorySnapshot{};
        return s;
      });
  sampler->start();
  while (sampler->samples().size() < 70) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sampler->stop();
  const auto samples = sampler->samples();
  // The last sample is left out: it comes from stop() and carries a snapshot wherever it falls.
  for (size_t i = 0; i + 1 < samples.size() && i < 70; ++i) {
    EXPECT_EQ(samples[i].systemMemory.has_value(), i % 32 == 0) << i;
  }
}

// Both intervals, 0 ms here and -5 ms below, are raised to 1 ms, so that the thread cannot spin
// without a pause.
TEST(MetricsSamplerTest, IntervalsAreAtLeastAMillisecondAndCoverageFollowsTheBackend) {
  const auto sampler = idleSampler(0);
  EXPECT_EQ(sampler->intervalUs(), 1000u);
  EXPECT_EQ(sampler->gpuCoverage(), SampleCoverage::midpoint);
  const auto residency =
      MetricsSampler::make(16, -5, false, GPUUtilizationBackend::ioReportResidency, [] { return uint64_t(0); });
  EXPECT_EQ(residency->systemMemoryIntervalUs(), 1000u);
  // No residency reports on this system: the reader falls back and says why.
  EXPECT_EQ(residency->gpuBackend(), GPUUtilizationBackend::deviceUtilization);
  EXPECT_TRUE(residency->gpuBackendFallbackReason());
}

}  // namespace
}  // namespace mlxprofiler
