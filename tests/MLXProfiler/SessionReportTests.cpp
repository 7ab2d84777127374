/*
 * Pins down the text of the profiling report, in full for three sessions and by fragments for the
 * thresholds and optional sections. Each test drives a session through the scripted clock, inserts
 * samples by hand where it needs them, and then generates the report. Phase times come from the
 * clock at begin and end, while load, peak and stall figures come from the inserted samples. The
 * scripted sources never start the sampler, so the same input yields the same text.
 */
#include <gtest/gtest.h>

#include "MLXProfiler/ProfilingSession.h"
#include "ScriptedSession.h"

namespace mlxprofiler {
namespace {

using testing::sample;
using testing::ScriptedMachine;
using testing::withoutSampler;
using C = ProfilingCategory;

TEST(SessionReportTest, PhaseTableAndStepStatisticsWithoutASampler) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  // Set as b then a; the report prints the pairs in key order.
  session->metadata = {{"b", "2"}, {"a", "1"}};
  // The clock has to move before each call, because a phase boundary is stamped with the time at
  // which the call is made.
  const auto phase = [&](const std::string& name, C category, uint64_t from, uint64_t to) {
    machine.at(from);
    session->beginPhase(name, category);
    machine.at(to);
    session->endPhase(name, category);
  };
  phase("Misc", C::custom, 0, 0);  // ends first, listed last
  phase("1. Load Text Encoder", C::textEncoderLoad, 0, 250000);
  machine.at(250000);
  session->beginPhase("6. Denoising Loop With A Long Name", C::denoisingLoop);
  // Steps are recorded at their end, so each duration reaches back to the step before: 650000 -
  // 400000 is the phase start at 250000. The deviations from the 500 ms mean are -100, 0 and 100,
  // and the expected 100.0ms is the sample deviation, sqrt(20000 / 2); dividing by 3 would give
  // 81.6.
  for (const auto& [at, duration] : {std::pair{650000, 400000}, {1150000, 500000}, {1750000, 600000}}) {
    machine.at(at);
    session->recordStep(1, 3, duration, C::denoisingStep);
  }
  // Neither the step count nor the phase table may pick this up: the report still says 3 steps and
  // has no row for it.
  session->recordComplete("not a step", C::custom, 10);
  session->endPhase("6. Denoising Loop With A Long Name", C::denoisingLoop);
  phase("7. VAE Decode", C::vaeDecode, 1750000, 2000000);

  // Shares are taken of the summed phase time: 0.25 + 1.5 + 0.25 + 0 is 2 s, so the loop gets
  // 75.0%. Bars round down, with four blocks for 75% and none for 12.5%. Long names are cut to
  // keep the columns aligned, and the load columns show dashes because there are no samples.
  EXPECT_EQ(session->generateReport(),
            "\n"
            "╭──────────────────────────────────────────────────────────────────╮\n"
            "│  MLX PROFILING REPORT                                            │\n"
            "├──────────────────────────────────────────────────────────────────┤\n"
            "  a: 1  b: 2\n"
            "  Device: x86_64 avx512_core  RAM: 64GB  Build: Release\n"
            "  Sampler: off (phase GPU/CPU statistics unavailable)\n"
            "\n"
            "  PHASE TIMINGS                                GPU%   p50   CPU%\n"
            "  ──────────────────────────────────────────────────────────────────\n"
            "  1. Load Text Encoder     250.0ms   12.5%           -      -      -  \n"
            "  6. Denoising Loop With    1.50s    75.0% ████      -      -      -  \n"
            "  7. VAE Decode            250.0ms   12.5%           -      -      -  \n"
            "  Misc                       0.0ms    0.0%           -      -      -  \n"
            "  ──────────────────────────────────────────────────────────────────\n"
            "  TOTAL                     2.00s   100.0%\n"
            "\n"
            "  STEP STATISTICS\n"
            "  ──────────────────────────────────────────────────────────────────\n"
            "  Steps: 3\n"
            "  Average:   500.0ms  Std:   100.0ms\n"
            "  Min:   400.0ms  Max:   600.0ms\n"
            "\n"
            "╰──────────────────────────────────────────────────────────────────╯\n");
}

TEST(SessionReportTest, LoadColumnsMemoryAndStallSectionsFromTheSampler) {
  ScriptedMachine machine;
  // Half a MiB, seen only by the snapshots taken at phase boundaries. It is the 0.5 MB in the
  // memory timeline, while the 3.0 MB peak comes from the samples.
  machine.reading->mlxActiveBytes = 524288;
  machine.reading->processFootprintBytes = 4 << 20;
  // The power readers are replaced in this copy before the session is built, which is why make()
  // is called directly here and not through machine.session().
  auto sources = machine.sources();
  sources.powerSource = [] { return std::optional<std::string>("AC Power"); };
  sources.powerManagementSettings = [] {
    return std::map<std::string, std::string>{{"sleep", "1"}, {"displaysleep", "10"}};
  };
  auto config = ProfilingConfig::singleRun();
  config.snapshotAtPhaseBoundaries = true;
  auto session = ProfilingSession::make(config, "test", sources);

  constexpr int64_t MiB = 1 << 20;
  SystemMemorySnapshot first, last;
  first.anonymousBytes = 100 * MiB;
  first.wiredBytes = 50 * MiB;
  first.fileBackedBytes = 200 * MiB;
  first.compressorOccupiedBytes = 100 * MiB;
  first.compressorStoredBytes = 250 * MiB;
  first.memoryStatusLevel = 25;
  last.anonymousBytes = 150 * MiB;
  last.wiredBytes = 40 * MiB;
  last.fileBackedBytes = 300 * MiB;
  // Growth from 100 to 1636 MiB is 1536 MiB, reported as 1.5 GB, and 4090 / 1636 gives the 2.50x
  // ratio.
  last.compressorOccupiedBytes = 1636 * MiB;
  last.compressorStoredBytes = 4090 * MiB;
  // An explicit zero still prints a "Swap used" line; a snapshot that never sets the field leaves
  // that line out.
  last.swapUsedBytes = 0;
  last.memoryStatusLevel = 19;
  auto s0 = sample(0, 10, 1.0, 1 * MiB, 10 * MiB);
  s0.systemMemory = first;
  auto s2 = sample(7000000, 30, 4.0, 3 * MiB, 5 * MiB);
  s2.systemMemory = last;
  // GPU load is averaged over time, not over samples: (15 * 1 s + 25 * 6 s) / 7 s is 23.6, shown
  // as 24%, while the median stays 20%. CPU load is the growth in CPU time over the phase, (4.0 -
  // 1.0) / 7 = 42.9%. The 6 s between the last two samples is the one stall.
  for (const auto& s : {s0, sample(1000000, 20, 2.0, 2 * MiB, 30 * MiB), s2}) session->sampler()->insert(s);

  machine.at(0);
  session->beginPhase("6. Denoising Loop", C::denoisingLoop);
  machine.at(7000000);
  session->endPhase("6. Denoising Loop", C::denoisingLoop);

  // Peaks are found for each figure on its own, so wired memory comes from the first snapshot and
  // anonymous memory from the last. Likewise the MLX peak is at 7 s and the process peak at 1 s.
  EXPECT_EQ(session->generateReport(),
            "\n"
            "╭──────────────────────────────────────────────────────────────────╮\n"
            "│  MLX PROFILING REPORT                                            │\n"
            "├──────────────────────────────────────────────────────────────────┤\n"
            "  Device: x86_64 avx512_core  RAM: 64GB  Build: Release  Power: AC Power\n"
            "  Sampler: 16 ms, deviceUtilization, 3 samples\n"
            "  pmset: displaysleep=10 sleep=1  (idle sleep held off)\n"
            "\n"
            "  PHASE TIMINGS                                GPU%   p50   CPU%\n"
            "  ──────────────────────────────────────────────────────────────────\n"
            "  6. Denoising Loop         7.00s   100.0% ██████   24%   20%  42.9%\n"
            "  ──────────────────────────────────────────────────────────────────\n"
            "  TOTAL                     7.00s   100.0%\n"
            "\n"
            "  MEMORY\n"
            "  ──────────────────────────────────────────────────────────────────\n"
            "  Peak MLX Active: 3.0 MB  at 00:07.000\n"
            "  Peak Process: 30.0 MB  at 00:01.000\n"
            "\n"
            "  System-wide (peaks):\n"
            "    Anonymous:      150.0 MB    Wired:     50.0 MB\n"
            "    File-backed:    300.0 MB    Speculative:    0.0 MB\n"
            "    Compressor:    1636.0 MB occupied, holding 4090.0 MB (2.50x)\n"
            "    Swap used:        0.0 MB\n"
            "    Lowest kern.memorystatus_level: 19  ⚠ jetsam territory\n"
            "\n"
            "  ⚠ Compressor grew 1.5 GB during \"6. Denoising Loop\" - that phase includes compression stalls,\n"
            "    not just model work.\n"
            "\n"
            "  Memory Timeline:\n"
            "    begin:6. Denoising Loop             MLX:     0.5 MB\n"
            "    end:6. Denoising Loop               MLX:     0.5 MB\n"
            "\n"
            "  STALLS\n"
            "  ──────────────────────────────────────────────────────────────────\n"
            "  ⚠ 1 gap(s) of 5s or more with no sample.\n"
            "    The sampler runs at 16 ms and does not simply stop:\n"
            "    this is a system sleep, a suspended process, or severe starvation.\n"
            "    at 00:01.000 for 6.0s\n"
            "\n"
            "╰──────────────────────────────────────────────────────────────────╯\n");
}

TEST(SessionReportTest, EmptySessionStillHasItsFrameAndTotal) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  // Six characters too long on purpose: the frame is 66 columns wide and two go to the indent, so
  // 64 remain for the title.
  session->title = std::string(70, 'T');
  // The line character takes three bytes in UTF-8, so it is appended as a string; the count
  // constructor of std::string repeats single bytes only. Cutting two bytes off later is sound
  // because they are the leading spaces.
  const std::string rule = "  " + [] {
    std::string r;
    for (int i = 0; i < 66; ++i) r += "\u2500";
    return r;
  }();
  // With no phases the total is 0.0ms but still reads 100.0%, and the step, memory and stall
  // sections are absent.
  EXPECT_EQ(session->generateReport(), "\n\u256D" + rule.substr(2) + "\u256E\n\u2502  " + std::string(64, 'T') +
                                           "\u2502\n\u251C" + rule.substr(2) + "\u2524\n" +
                                           "  Device: x86_64 avx512_core  RAM: 64GB  Build: Release\n"
                                           "  Sampler: off (phase GPU/CPU statistics unavailable)\n\n"
                                           "  PHASE TIMINGS                                GPU%   p50   CPU%\n" +
                                           rule + "\n" + rule + "\n  TOTAL                      0.0ms  100.0%\n" +
                                           "\n\u2570" + rule.substr(2) + "\u256F\n");
}

// Returns the report's text from the STALLS heading up to the bottom border, or an empty string
// when there is no such section. Samples 6 s apart make every interval a stall, so gaps + 1
// samples yield the requested number.
std::string stallSection(size_t gaps) {
  ScriptedMachine machine;
  auto config = withoutSampler();
  // Needed for the session to have a sampler to insert into; the scripted sources still keep it
  // from running.
  config.enableSampling = true;
  auto session = machine.session(config);
  for (size_t i = 0; i <= gaps; ++i) session->sampler()->insert(sample(i * 6000000, 0, 0));
  const auto report = session->generateReport();
  const auto at = report.find("\n  STALLS\n");
  return at == std::string::npos ? "" : report.substr(at, report.rfind("\n\u2570") - at);
}

TEST(SessionReportTest, StallSectionListsTenGapsAndCountsTheRest) {
  // Gap number i, counted from zero, starts at 6 * i seconds. The tenth therefore starts at 00:54
  // and is the last one listed, and the eleventh, at 01:00, falls into the "2 more".
  const auto twelve = stallSection(12);
  EXPECT_NE(twelve.find("  \u26A0 12 gap(s) of 5s or more with no sample.\n"), std::string::npos);
  EXPECT_NE(twelve.find("    at 00:54.000 for 6.0s\n    ... and 2 more\n"), std::string::npos) << twelve;
  EXPECT_EQ(twelve.find("at 01:00.000"), std::string::npos);
  const auto ten = stallSection(10);
  EXPECT_NE(ten.find("    at 00:54.000 for 6.0s\n"), std::string::npos);
  EXPECT_EQ(ten.find("... and"), std::string::npos);
  // One sample has no neighbour to measure a gap against, so the whole section disappears.
  EXPECT_EQ(stallSection(0), "");
}

// The memory section's optional lines for a pair of system snapshots.
std::string memorySection(int64_t occupiedGrowthMiB, int64_t lowestLevel, bool compressorUsed,
                          const std::string& phaseName = "p") {
  ScriptedMachine machine;
  auto config = withoutSampler();
  config.enableSampling = true;
  config.snapshotAtPhaseBoundaries = true;
  auto session = machine.session(config);
  SystemMemorySnapshot a, b;
  // When the compressor is unused and the growth is 0, both snapshots hold zero, which exercises
  // the line without a ratio.
  a.compressorOccupiedBytes = compressorUsed ? int64_t(10) << 20 : 0;
  b.compressorOccupiedBytes = a.compressorOccupiedBytes + (occupiedGrowthMiB << 20);
  // Only the second snapshot gets a level, so the lowest level in the report is this argument.
  b.memoryStatusLevel = lowestLevel;
  auto s0 = sample(0, 0, 0);
  s0.systemMemory = a;
  auto s1 = sample(1000, 0, 0);
  s1.systemMemory = b;
  session->sampler()->insert(s0);
  session->sampler()->insert(s1);
  machine.at(0);
  // The phase spans both samples, at 0 and 1000 microseconds, so the growth between them is
  // attributed to it by name.
  session->beginPhase(phaseName, C::custom);
  machine.at(1000);
  session->endPhase(phaseName, C::custom);
  return session->generateReport();
}

TEST(SessionReportTest, MemorySectionWarnsOnlyPastItsThresholds) {
  // Neither limit triggers a warning when met exactly: growth of 1024 MiB and a level of 20 stay
  // silent, while 1536 MiB and 19 below do warn.
  const auto atLimit = memorySection(1024, 20, true);
  EXPECT_EQ(atLimit.find("Compressor grew"), std::string::npos);
  EXPECT_EQ(atLimit.find("jetsam"), std::string::npos);
  EXPECT_NE(atLimit.find("    Lowest kern.memorystatus_level: 20\n"), std::string::npos);
  EXPECT_EQ(atLimit.find("Swap used"), std::string::npos);
  const auto past = memorySection(1536, 19, true);
  EXPECT_NE(past.find("Compressor grew 1.5 GB during \"p\""), std::string::npos);
  EXPECT_NE(past.find("19  \u26A0 jetsam territory\n"), std::string::npos);
  // Nothing is occupied, so the line ends there; a ratio would divide by zero.
  const auto unused = memorySection(0, 50, false);
  EXPECT_NE(unused.find("    Compressor:       0.0 MB occupied\n"), std::string::npos);
  const auto longName = memorySection(0, 50, false, std::string(40, 'x'));
  // Timeline labels are cut at 35 characters, and the prefix counts: "begin:" takes 6, which
  // leaves 29 of the 40.
  EXPECT_NE(longName.find("    begin:" + std::string(29, 'x') + " MLX: "), std::string::npos);
}

TEST(SessionReportTest, SamplesAloneMakeAMemorySectionWithoutATimelineList) {
  ScriptedMachine machine;
  auto config = withoutSampler();
  config.enableSampling = true;
  auto session = machine.session(config);
  // 61500000 microseconds is 61.5 s, printed as minutes, seconds and milliseconds: 01:01.500. The
  // sample carries no system memory, and no phase boundary takes a snapshot, so the two sections
  // checked below must be missing.
  session->sampler()->insert(sample(61500000, 0, 0, 1 << 20));
  const auto report = session->generateReport();
  EXPECT_NE(report.find("  Peak MLX Active: 1.0 MB  at 01:01.500\n"), std::string::npos);
  EXPECT_EQ(report.find("Memory Timeline"), std::string::npos);
  EXPECT_EQ(report.find("System-wide"), std::string::npos);
}

}  // namespace
}  // namespace mlxprofiler
