/*
 * Checks the flow-matching Euler scheduler from the shift value mu, through the sigma schedule
 * built from it, to the steps that walk that schedule. A schedule comes from setTimesteps or
 * setCustomSigmas and ends in a zero sigma; step then moves a sample from one sigma to the next
 * and advances an index that the progress queries read. Log lines are checked through capturedLog,
 * which raises the log level only for the call inside it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Flux2Core/Scheduler/FlowMatchEulerScheduler.h"
#include "Tensor/Ops.h"
#include "tests/Flux2Core/Pipeline/LogCapture.h"

namespace flux2 {
namespace {

using testing::capturedLog;
using testing::contains;

TEST(EmpiricalMu, InterpolatesInStepsUpTo4300TokensAndIgnoresThemAbove) {
  // The interpolated line for 4096 tokens: -0.005822364 · N + 2.3144693.
  EXPECT_NEAR(computeEmpiricalMu(4096, 4), -0.005822364f * 4 + 2.3144693f, 1e-5f);
  // The line for 4096 tokens runs through two anchors: at 200 steps both formulas give about
  // 1.150, at 10 steps about 2.256.
  EXPECT_NEAR(computeEmpiricalMu(4096, 200), 1.6927e-4f * 4096 + 0.45666665f, 1e-5f);
  EXPECT_NEAR(computeEmpiricalMu(4096, 10), 8.7380955e-5f * 4096 + 1.8983333f, 1e-5f);
  // 4300 tokens still interpolate, so the step count matters; from 4301 on only the token count
  // does.
  EXPECT_NE(computeEmpiricalMu(4300, 4), computeEmpiricalMu(4300, 50));
  EXPECT_EQ(computeEmpiricalMu(4301, 4), computeEmpiricalMu(4301, 50));
  EXPECT_NEAR(computeEmpiricalMu(4301, 4), 1.6927e-4f * 4301 + 0.45666665f, 1e-5f);
}

TEST(FlowMatchEulerScheduler, FourStepScheduleFollowsTheShiftedFormula) {
  FlowMatchEulerScheduler s;
  EXPECT_EQ(s.setTimesteps(4, 4096, 1.0f), 0);
  ASSERT_EQ(s.sigmas().size(), 5u);
  const double mu = computeEmpiricalMu(4096, 4);
  for (int i = 0; i < 4; ++i) {
    // For i = 1, t is 0.75 and 1/t - 1 is 1/3; with mu near 2.291, exp(mu) is about 9.887 and
    // sigma about 0.967. The shift thus keeps the early sigmas close to 1.
    const double t = 1.0 - i / 4.0;
    EXPECT_NEAR(s.sigmas()[i], std::exp(mu) / (std::exp(mu) + (1.0 / t - 1.0)), 1e-6) << i;
    EXPECT_NEAR(s.timesteps()[i], s.sigmas()[i] * 1000.0f, 1e-3) << i;
  }
  EXPECT_EQ(s.sigmas().front(), 1.0f);
  EXPECT_EQ(s.sigmas().back(), 0.0f);
  EXPECT_EQ(s.stepIndex(), 0);
  // Without a token count the schedule is the one for 4096 tokens.
  FlowMatchEulerScheduler plain;
  plain.setTimesteps(4);
  EXPECT_EQ(plain.sigmas(), s.sigmas());
}

TEST(FlowMatchEulerScheduler, StrengthDropsTheHeadOfTheSchedule) {
  struct Case {
    int64_t steps;
    float strength;
    int64_t start;
    size_t sigmas;
  };
  // The start index is steps minus trunc(steps · strength): 10 steps at 0.25 keep trunc(2.5) = 2
  // and start at 8, which leaves 11 - 8 = 3 sigmas. NaN counts as full strength, and a step count
  // of zero or less leaves just the terminal sigma.
  const Case cases[] = {
      {4, 0.5f, 2, 3},
      {4, 0.001f, 4, 1},  // 0.001 counts as 0.01: trunc(0.04) = 0
      {10, 0.25f, 8, 3},
      {4, 1.5f, 0, 5},  // above 1 counts as 1
      {4, std::numeric_limits<float>::quiet_NaN(), 0, 5},
      {0, 1.0f, 0, 1},
      {-3, 1.0f, 0, 1},
  };
  for (const Case& c : cases) {
    FlowMatchEulerScheduler full, s;
    // Both schedulers need the same token count, because mu depends on it and the sigmas would
    // differ otherwise.
    full.setTimesteps(c.steps, 1024, 1.0f);
    EXPECT_EQ(s.setTimesteps(c.steps, 1024, c.strength), c.start) << c.steps << " " << c.strength;
    ASSERT_EQ(s.sigmas().size(), c.sigmas) << c.steps << " " << c.strength;
    // The shortened schedule must be the exact tail of the full one, not a new schedule with fewer
    // steps.
    EXPECT_TRUE(std::equal(s.sigmas().begin(), s.sigmas().end(), full.sigmas().end() - c.sigmas));
  }
}

TEST(FlowMatchEulerScheduler, LogsTheImageToImageLineOnlyBelowStrengthOne) {
  FlowMatchEulerScheduler s;
  const std::string half = capturedLog([&] { s.setTimesteps(4, 4096, 0.5f); });
  EXPECT_TRUE(contains(half, "Scheduler set: 2 effective steps (strength=0.5, mu=")) << half;
  EXPECT_TRUE(contains(half, "I2I mode: starting from timestep 2 (skipping 2 steps)")) << half;
  // The log shows the strength after clamping, so 1.5 appears as 1.0 and counts as plain
  // generation.
  const std::string above = capturedLog([&] { s.setTimesteps(4, 4096, 1.5f); });
  EXPECT_TRUE(contains(above, "(strength=1.0, mu=")) << above;
  EXPECT_FALSE(contains(above, "I2I mode")) << above;
}

TEST(FlowMatchEulerScheduler, CustomSigmasGetATerminalZero) {
  FlowMatchEulerScheduler s;
  std::string log = capturedLog([&] { s.setCustomSigmas({1.0f, 0.5f}); });
  EXPECT_EQ(s.sigmas(), (std::vector<float>{1.0f, 0.5f, 0.0f}));
  EXPECT_EQ(s.timesteps(), (std::vector<float>{1000.0f, 500.0f, 0.0f}));
  EXPECT_TRUE(contains(log, "[Scheduler] Appended terminal sigma 0.0 (last was 0.5)")) << log;
  EXPECT_TRUE(contains(log, "[Scheduler] Set custom sigmas: 2 effective steps from 2 input sigmas")) << log;

  log = capturedLog([&] { s.setCustomSigmas({1.0f, 0.0f}); });
  EXPECT_EQ(s.sigmas(), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_FALSE(contains(log, "Appended")) << log;

  // An empty list must leave the schedule of the previous call in place, so this check depends on
  // the one before it.
  log = capturedLog([&] { s.setCustomSigmas({}); });
  EXPECT_EQ(s.sigmas(), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_TRUE(contains(log, "[Scheduler] Warning: Empty custom sigmas provided, ignoring")) << log;
}

TEST(FlowMatchEulerScheduler, EulerStepsWalkTheScheduleOnceAndThenStop) {
  FlowMatchEulerScheduler s;
  // The appended zero makes four sigmas and therefore three steps.
  s.setCustomSigmas({1.0f, 0.75f, 0.25f});
  tensor::Array x = tensor::full({2}, 2.0);
  const tensor::Array v = tensor::full({2}, 4.0);
  // The timestep argument plays no part: 999 and 0 both work, because the step size comes from the
  // scheduler's own index.
  x = s.step(v, 999.0f, x);  // 2 + (0.75 − 1) · 4
  EXPECT_FLOAT_EQ(x.toVector<float>()[0], 1.0f);
  EXPECT_FLOAT_EQ(s.currentSigma(), 0.75f);
  x = s.step(v, 0.0f, x);  // 1 + (0.25 − 0.75) · 4
  x = s.step(v, 0.0f, x);  // 1 − 1 − 0.25 · 4
  EXPECT_FLOAT_EQ(x.toVector<float>()[1], -2.0f);
  EXPECT_EQ(s.stepIndex(), 3);
  EXPECT_EQ(s.remainingSteps(), 0);
  EXPECT_FLOAT_EQ(s.progress(), 1.0f);
  // Steps past the end must return the sample unchanged and leave the index at 3, or they would
  // read beyond the last sigma.
  for (int i = 0; i < 2; ++i) x = s.step(v, 0.0f, x);
  EXPECT_FLOAT_EQ(x.toVector<float>()[0], -2.0f);
  EXPECT_EQ(s.stepIndex(), 3);
  EXPECT_EQ(s.currentSigma(), 0.0f);
  // Only the index goes back to the start; the schedule stays and can be walked again.
  s.reset();
  EXPECT_EQ(s.stepIndex(), 0);
  EXPECT_EQ(s.sigmas().size(), 4u);
}

TEST(FlowMatchEulerScheduler, NewSchedulerAndNoiseOperations) {
  // Before any schedule is set the queries must give fixed values instead of reading an empty list
  // or dividing by zero steps.
  FlowMatchEulerScheduler s;
  EXPECT_EQ(s.initialSigma(), 1.0f);
  EXPECT_EQ(s.progress(), 0.0f);
  EXPECT_EQ(s.remainingSteps(), 0);
  EXPECT_EQ(s.currentSigma(), 0.0f);
  EXPECT_EQ(s.initNoiseSigma(0.3f), 1.0f);
  const tensor::Array x = tensor::full({1}, 2.0), n = tensor::full({1}, 10.0);
  // scaleNoise takes a sigma and the noise last, addNoise the noise and then a timestep; 250 /
  // 1000 is the same 0.25, so both give 1.5 + 2.5 = 4.
  EXPECT_FLOAT_EQ(s.scaleNoise(x, 0.25f, n).item<float>(), 0.75f * 2 + 0.25f * 10);
  EXPECT_FLOAT_EQ(s.addNoise(x, n, 250.0f).item<float>(), 0.75f * 2 + 0.25f * 10);
  EXPECT_FLOAT_EQ(s.getVelocity(x, n, 0.0f).item<float>(), 8.0f);
  // Equal ids show that the input comes back as the same array, without a scaling operation.
  EXPECT_EQ(s.scaleModelInput(x, 0.5f).id(), x.id());
  s.setTimesteps(0);
  EXPECT_EQ(s.progress(), 0.0f);
}

}  // namespace
}  // namespace flux2
