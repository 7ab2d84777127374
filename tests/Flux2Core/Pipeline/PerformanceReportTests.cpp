/*
 * Pins the text that PerformanceReport::build makes from phase timings and denoising step times.
 * The first test spells out a whole report, so widths, rounding and the order of sections are all
 * part of the expectation. The later ones split a report into lines and look for single lines,
 * which keeps them independent of most of the layout.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Flux2Core/Utils/PerformanceReport.h"

namespace flux2 {
namespace {

using mlxprofiler::TimingEntry;

TimingEntry entry(const std::string& name, double seconds) {
  TimingEntry t;
  t.name = name;
  t.duration = seconds;
  return t;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The block takes several bytes in UTF-8, so it is appended as a string; std::string(n, c) can
// repeat only a single char.
std::string bar(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2588";
  return s;
}

TEST(PerformanceReport, WholeReportOfTwoPhasesAndTwoSteps) {
  std::string eq, rule;
  for (int i = 0; i < 62; ++i) eq += "\u2550";
  for (int i = 0; i < 64; ++i) rule += "\u2500";
  const std::vector<std::string> expected = {
      "",
      "\u2554" + eq + "\u2557",
      "\u2551                  FLUX.2 PERFORMANCE REPORT                   \u2551",
      "\u2560" + eq + "\u2563",
      "\U0001F4CA PHASE TIMINGS:",
      rule,
      "  1. Load Text Encoder            50.0ms   2.5% ",
      "  6. Denoising Loop               1.95s   97.5% " + bar(19),
      rule,
      "  TOTAL                               2.00s  100.0%",
      "",
      "\U0001F4C8 DENOISING STEP STATISTICS:",
      rule,
      "  Steps:              2",
      "  Total denoising:    1.50s",
      "  Average per step:   0.75s",
      "  Fastest step:       0.50s",
      "  Slowest step:       1.00s",
      "",
      "  \U0001F4D0 Estimated times for different step counts:",
      "     10 steps: 7.50s",
      "     20 steps: 15.00s",
      "     28 steps: 21.00s",
      "     50 steps: 37.50s",
      "",
      "\U0001F4A1 INSIGHTS:",
      rule,
      "  Bottleneck: 6. Denoising Loop (97.5% of total)",
      "  Overhead (non-denoising): 0.50s",
      "",
      "\u255A" + eq + "\u255D",
      "",
  };
  std::string joined;
  // The empty strings at both ends of the list become a newline before the frame and one after it.
  for (size_t i = 0; i < expected.size(); ++i) joined += (i ? "\n" : "") + expected[i];
  // The phases total 2.00s and the steps 1.50s, which leaves 0.50s of overhead. The share of 97.5%
  // draws 19 blocks and 2.5% none, which fits one block for each full 5%.
  EXPECT_EQ(
      PerformanceReport::build({entry("1. Load Text Encoder", 0.05), entry("6. Denoising Loop", 1.95)}, {1.0, 0.5}),
      joined);
}

TEST(PerformanceReport, EmptyWithoutTimings) {
  EXPECT_EQ(PerformanceReport::build({}, {1.0}), "");
  // Nothing records in the engine, so the shared profiler reports nothing.
  EXPECT_EQ(PerformanceReport::generate(mlxprofiler::MLXProfiler::shared()), "");
}

TEST(PerformanceReport, NoStepTimesLeaveOutTheStepSection) {
  // With no steps to subtract, the overhead is the whole 1 + 3 = 4 seconds, of which b holds 3/4.
  const auto text = PerformanceReport::build({entry("a", 1.0), entry("b", 3.0)}, {});
  EXPECT_EQ(text.find("DENOISING"), std::string::npos);
  const auto l = lines(text);
  EXPECT_NE(std::find(l.begin(), l.end(), "  Overhead (non-denoising): 4.00s"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "  Bottleneck: b (75.0% of total)"), l.end());
}

TEST(PerformanceReport, EstimatesTurnIntoMinutesFromSixtySeconds) {
  struct Case {
    double mean;
    std::vector<std::string> estimates;
  };
  // Minutes start at 60 itself: 20 steps of 3.0s print as 1m 0.0s, and 28 · 4.5 = 126 seconds as
  // 2m 6.0s.
  const Case cases[] = {
      {3.0, {"     10 steps: 30.00s", "     20 steps: 1m 0.0s", "     28 steps: 1m 24.0s", "     50 steps: 2m 30.0s"}},
      {4.5, {"     10 steps: 45.00s", "     20 steps: 1m 30.0s", "     28 steps: 2m 6.0s", "     50 steps: 3m 45.0s"}},
  };
  for (const Case& c : cases) {
    const auto l = lines(PerformanceReport::build({entry("x", 10)}, {c.mean, c.mean}));
    for (const auto& e : c.estimates) EXPECT_NE(std::find(l.begin(), l.end(), e), l.end()) << e;
  }
}

TEST(PerformanceReport, LongNamesAreCutAndZeroDurationsDrawNoBar) {
  // The total is zero here, so the shares must not come from a plain division. Of two equal phases
  // the first is the bottleneck, and only the table cuts its name, to 30 characters.
  const auto l = lines(PerformanceReport::build(
      {entry("a phase name that runs on well past thirty characters", 0), entry("second", 0)}, {}));
  // The blank line, the three lines of the frame, the heading and the rule take indices 0 to 5.
  EXPECT_EQ(l[6], "  a phase name that runs on well   0.0ms   0.0% ");
  EXPECT_EQ(l[7], "  second                           0.0ms   0.0% ");
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "  Bottleneck: a phase name that runs on well past thirty characters (0.0% of total)"),
            l.end());
}

}  // namespace
}  // namespace flux2
