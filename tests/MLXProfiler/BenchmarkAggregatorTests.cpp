/*
 * Feeds profiling sessions with hand-set clock times through the aggregator and checks the
 * resulting statistics and the printed report. The run helper moves the machine's clock, then
 * begins or ends a phase, so the clock has to be set before each event. The sessions go to
 * aggregate as a list together with a warm-up count, and come back as one BenchmarkResult with
 * phase, total and step figures. Times go in as microseconds and come out as milliseconds. The
 * report test fills a result by hand, so it checks formatting apart from aggregation.
 */
#include <gtest/gtest.h>

#include "MLXProfiler/BenchmarkAggregator.h"
#include "ScriptedSession.h"

namespace mlxprofiler {
namespace {

using testing::ScriptedMachine;
using testing::withoutSampler;
using C = ProfilingCategory;

// A run of phases given as (name, category, begin µs, end µs), in that order of events.
std::shared_ptr<ProfilingSession> run(ScriptedMachine& machine,
                                      std::initializer_list<std::tuple<const char*, C, uint64_t, uint64_t>> phases) {
  // Each call opens a new session on the shared machine, so a later run may set the clock back to
  // 0.
  auto session = machine.session(withoutSampler());
  for (const auto& [name, category, from, to] : phases) {
    machine.at(from);
    session->beginPhase(name, category);
    machine.at(to);
    session->endPhase(name, category);
  }
  return session;
}

TEST(BenchmarkAggregatorTest, OnePhaseOfOneRun) {
  ScriptedMachine machine;
  const auto result = BenchmarkAggregator::aggregate({run(machine, {{"Denoising", C::denoisingLoop, 0, 250000}})}, 0);
  ASSERT_EQ(result.phaseStats.size(), 1u);
  const auto& p = result.phaseStats[0];
  EXPECT_EQ(p.name, "Denoising");
  EXPECT_EQ(p.category, C::denoisingLoop);
  EXPECT_EQ(p.meanMs, 250);
  // A single sample has a deviation of 0; the n - 1 divisor would otherwise divide by zero.
  EXPECT_EQ(p.stdMs, 0);
  EXPECT_EQ(p.minMs, 250);
  EXPECT_EQ(p.maxMs, 250);
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(result.totalStats.meanMs, 250);
  EXPECT_EQ(result.totalStats.count, 1);
  EXPECT_FALSE(result.stepStats);
}

TEST(BenchmarkAggregatorTest, RunsArePooledByPhaseNameAndTotalled) {
  ScriptedMachine machine;
  std::vector<std::shared_ptr<ProfilingSession>> runs;
  // The phases last 100, 400 and 400 + extra ms, so the runs total 900, 1000 and 1100 ms.
  for (uint64_t extra : {0, 100000, 200000}) {
    auto s = run(machine, {{"7. VAE Decode", C::vaeDecode, 0, 100000},
                           {"1. Load Text Encoder", C::textEncoderLoad, 100000, 500000},
                           {"1. Load Text Encoder", C::textEncoderLoad, 500000, 1000000 + extra - 100000}});
    // An end without a begin must add no phase; the result still lists two.
    s->endPhase("never begun", C::custom);
    s->recordStep(1, 2, 100000 + extra, C::denoisingStep);
    s->recordStep(1, 1, 50000, C::generationStep);
    s->recordStep(1, 1, 7, C::custom);  // not a step
    runs.push_back(s);
  }
  // Only the first run carries metadata, and that is enough for the result to have it.
  runs[0]->metadata = {{"b", "2"}, {"a", "1"}};
  const auto result = BenchmarkAggregator::aggregate(runs, 2);
  ASSERT_EQ(result.phaseStats.size(), 2u);
  EXPECT_EQ(result.phaseStats[0].name, "1. Load Text Encoder");  // by sort order
  // Two intervals of the same name in each of three runs are pooled as six samples, not summed per
  // run.
  EXPECT_EQ(result.phaseStats[0].count, 6);
  EXPECT_EQ(result.phaseStats[1].name, "7. VAE Decode");
  EXPECT_DOUBLE_EQ(result.totalStats.meanMs, 1000);
  // sqrt((100² + 0 + 100²) / 2) = 100, while dividing by 3 would give about 81.6.
  EXPECT_DOUBLE_EQ(result.totalStats.stdMs, 100);  // divisor n - 1
  ASSERT_TRUE(result.stepStats);
  // Denoising and generation steps share one pool: two per run over three runs.
  EXPECT_EQ(result.stepStats->count, 6);
  EXPECT_EQ(result.stepStats->name, "Step");
  EXPECT_EQ(result.warmupRuns, 2);
  // Measured runs are the sessions passed in. The warm-up count is only carried along and not
  // subtracted.
  EXPECT_EQ(result.measuredRuns, 3);
  EXPECT_EQ(result.metadata.size(), 2u);
}

TEST(BenchmarkAggregatorTest, ASecondBeginMovesTheOpenBegin) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  machine.at(0);
  session->beginPhase("A", C::custom);
  machine.at(400);
  session->beginPhase("A", C::custom);
  machine.at(1000);
  session->endPhase("A", C::custom);
  // The interval runs from the later begin, 1000 - 400 = 600 µs or 0.6 ms; counting from the first
  // would give 1.
  EXPECT_EQ(BenchmarkAggregator::aggregate({session}, 0).phaseStats[0].meanMs, 0.6);
  // With no runs the total keeps its label and the warm-up count survives, so a caller can still
  // read the result.
  const auto none = BenchmarkAggregator::aggregate({}, 1);
  EXPECT_TRUE(none.phaseStats.empty());
  EXPECT_EQ(none.totalStats.name, "TOTAL");
  EXPECT_EQ(none.measuredRuns, 0);
  EXPECT_EQ(none.warmupRuns, 1);
}

TEST(BenchmarkAggregatorTest, ReportLinesUpItsColumns) {
  BenchmarkResult result;
  result.metadata = {{"b", "2"}, {"a", "1"}};
  result.warmupRuns = 2;
  result.measuredRuns = 3;
  // The name is cut to 25 characters, the last of them a space, so the figures stay in their
  // columns.
  result.phaseStats = {{"A phase name longer than twenty-five", C::custom, 250, 10, 240, 260, 3}};
  // The unit is chosen for each figure: 1100 ms prints as 1.10s beside a deviation still in ms,
  // and 75000 ms prints as 1m 15.0s.
  result.totalStats = {"TOTAL", C::custom, 1100, 100, 1000, 1200, 3};
  result.stepStats = BenchmarkResult::PhaseStats{"Step", C::denoisingStep, 75000, 0, 75000, 75000, 1};
  // 1.25 is exact in binary and lies halfway, so printing one decimal rounds to the even digit,
  // 1.2.
  result.peakMLXActiveMB = 1.25;
  result.peakProcessMB = 2;
  std::string rule;
  // The line character takes three bytes in UTF-8, so widths must be counted in characters. The
  // title row matches the rule: 2 + 20 + 44 = 66.
  for (int i = 0; i < 66; ++i) rule += "\u2500";
  EXPECT_EQ(result.generateReport(),
            "\n\u256D" + rule + "\u256E\n\u2502  MLX BENCHMARK REPORT" + std::string(44, ' ') + "\u2502\n\u251C" +
                rule +
                "\u2524\n"
                "  a: 1  b: 2\n"
                "  Warm-up: 2  Measured runs: 3\n"
                "\n"
                "  PHASE TIMINGS (mean \u00B1 std)\n"
                "  " +
                rule +
                "\n"
                "  A phase name longer than    250.0ms \u00B1    10.0ms  [  240.0ms -   260.0ms]\n"
                "  " +
                rule +
                "\n"
                "  TOTAL                        1.10s  \u00B1   100.0ms\n"
                "\n"
                "  STEP\n"
                "  " +
                rule +
                "\n"
                "  Average per step: 1m 15.0s \u00B1     0.0ms\n"
                "\n"
                "  MEMORY\n"
                "  " +
                rule +
                "\n"
                "  Peak MLX Active: 1.2 MB\n"
                "  Peak Process: 2.0 MB\n"
                "\n\u2570" +
                rule + "\u256F\n");
  // Without metadata or steps their lines disappear entirely and leave no blank row: the warm-up
  // line follows the header directly, and the memory section stays.
  result.metadata.clear();
  result.stepStats.reset();
  const auto bare = result.generateReport();
  EXPECT_NE(bare.find("\u2524\n  Warm-up: 2"), std::string::npos);
  EXPECT_EQ(bare.find("STEP"), std::string::npos);
  EXPECT_NE(bare.find("MEMORY"), std::string::npos);
}

}  // namespace
}  // namespace mlxprofiler
