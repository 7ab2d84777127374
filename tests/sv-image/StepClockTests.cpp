/*
 * Checks how StepClock turns step reports into phases before, during and after the steps, each
 * with a peak memory figure and a duration in milliseconds. The phase tests drive it with scripted
 * time and memory: every mark() and stop() takes one reading, so the order of the scripted figures
 * is the order of those calls. The last test uses the real clock and a sampling interval instead.
 */
#include "sv-image/StepClock.h"

#include <gtest/gtest.h>

#include <deque>

using svimage::StepClock;
using std::chrono_literals::operator""ms;

namespace {

// A clock that moves only when told and a memory reader that returns scripted figures.
struct Script {
  StepClock::TimePoint now{};
  // Handed out from the front, one for each reading; when none are left, fallback answers.
  std::deque<uint64_t> footprints;
  // The default of 0 stands for a failed query, which the clock does not record.
  uint64_t fallback = 0;

  // The functions hold a pointer to this Script, so it must stay in place and outlive the clock;
  // the tests declare it first.
  StepClock::Sources sources() {
    return {[this] { return now; },
            [this] {
              if (footprints.empty()) return fallback;
              const uint64_t value = footprints.front();
              footprints.pop_front();
              return value;
            },
            0ms};
  }
};

TEST(StepClockPhases, FourStepsSplitIntoThreePhases) {
  Script script;
  const auto t0 = script.now;
  StepClock clock(t0, script.sources());
  script.footprints = {500, 700, 650, 900, 100};
  script.now = t0 + 120ms;
  clock.mark(1, 4);  // sample 500 before_steps
  script.now = t0 + 150ms;
  clock.mark(2, 4);  // 700 steps
  script.now = t0 + 180ms;
  clock.mark(3, 4);  // 650 steps: lower, peak stays
  script.now = t0 + 210ms;
  clock.mark(4, 4);  // 900 still in steps: the phase that ends gets its last sample
  script.now = t0 + 300ms;
  const auto peaks = clock.stop();  // 100 after_steps
  EXPECT_EQ(peaks, (std::map<std::string, uint64_t>{{"before_steps", 500}, {"steps", 900}, {"after_steps", 100}}));
  const auto summary = clock.summary();
  // Steps run from the first report to the last, 120 to 210 ms, which makes 90; the rest up to
  // stop() at 300 ms is another 90.
  EXPECT_EQ(summary, (std::map<std::string, double>{
                         {"before_steps", 120.0}, {"steps", 90.0}, {"after_steps", 90.0}, {"step_count", 4.0}}));
}

TEST(StepClockPhases, FailureBeforeAnyStepHasOnlyBeforeSteps) {
  Script script;
  script.footprints = {300};
  StepClock clock(script.now, script.sources());
  EXPECT_EQ(clock.stop(), (std::map<std::string, uint64_t>{{"before_steps", 300}}));
  EXPECT_TRUE(clock.summary().empty());
  script.footprints = {400};
  EXPECT_EQ(clock.stop(), (std::map<std::string, uint64_t>{{"before_steps", 400}}));  // a second stop samples again
}

TEST(StepClockPhases, SingleStepHasZeroStepDuration) {
  Script script;
  const auto t0 = script.now;
  StepClock clock(t0, script.sources());
  script.fallback = 10;
  script.now = t0 + 40ms;
  // The only step is both first and last. Its reading goes to before_steps, the phase it ends, and
  // the clock moves straight on to after_steps, so steps has a duration of 0 but no peak.
  clock.mark(1, 1);
  script.now = t0 + 45ms;
  const auto peaks = clock.stop();
  EXPECT_EQ(peaks.count("steps"), 0u);
  EXPECT_EQ(peaks.at("after_steps"), 10u);
  const auto summary = clock.summary();
  EXPECT_EQ(summary.at("steps"), 0.0);
  EXPECT_EQ(summary.at("before_steps"), 40.0);
  EXPECT_EQ(summary.at("after_steps"), 5.0);
}

// Steps 3 and 5 both exceed a total of 0, yet neither may count as the final one. The step_count
// is the latest step reported, 5, not the number of reports.
TEST(StepClockPhases, TotalOfZeroNeverEndsTheSteps) {
  Script script;
  StepClock clock(script.now, script.sources());
  script.fallback = 1;
  clock.mark(3, 0);
  clock.mark(5, 0);
  const auto peaks = clock.stop();
  EXPECT_EQ(peaks.count("after_steps"), 0u);
  EXPECT_EQ(peaks.at("steps"), 1u);
  EXPECT_EQ(clock.summary().at("step_count"), 5.0);
}

TEST(StepClockPhases, LatestReportWinsEvenBackwards) {
  Script script;
  StepClock clock(script.now, script.sources());
  // Zeros leave no peak, so only the 8 read at stop() shows which phase the clock is in.
  script.footprints = {0, 0, 0, 0};
  clock.mark(4, 4);
  clock.mark(2, 4);  // back in steps
  script.footprints = {8};
  EXPECT_EQ(clock.stop(), (std::map<std::string, uint64_t>{{"steps", 8}}));
  EXPECT_EQ(clock.summary().at("step_count"), 2.0);
}

TEST(StepClockPhases, FailedMemoryQueriesRecordNothing) {
  Script script;
  StepClock clock(script.now, script.sources());
  clock.mark(1, 2);
  clock.mark(2, 2);
  EXPECT_TRUE(clock.stop().empty());
}

TEST(StepClockTimer, SamplesWithoutSteps) {
  // With the real timer the first sample is taken at once, so stop() finds a peak even when
  // its own sample fails.
  std::atomic<int> calls{0};
  StepClock::Sources sources{[] { return StepClock::Clock::now(); },
                             [&calls] { return calls++ == 0 ? uint64_t(77) : uint64_t(0); }, 50ms};
  // The count rises before 77 is returned, so stop() may arrive while that first reading is still
  // under way and must report it all the same.
  StepClock clock(StepClock::Clock::now(), sources);
  while (calls.load() == 0) std::this_thread::yield();
  EXPECT_EQ(clock.stop(), (std::map<std::string, uint64_t>{{"before_steps", 77}}));
}

}  // namespace
