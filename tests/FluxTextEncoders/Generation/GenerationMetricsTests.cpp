/*
 * Tests how profiling figures are formatted and how they are collected. The first test feeds fixed
 * numbers to the metrics, memory and step types and compares their exact text. The second runs
 * GenerationLoop on a stub model through withProfiling, which returns the result together with
 * optional metrics. It works on the shared MLXProfiler, so it sets the on/off state before each
 * part and leaves the profiler off.
 */
#include <gtest/gtest.h>

#include "FluxTextEncoders/Generation/GenerationLoop.h"
#include "FluxTextEncoders/Generation/GenerationMetrics.h"
#include "Tensor/Ops.h"

namespace fluxtext {
namespace {

using mlxprofiler::MLXProfiler;

// Times are in seconds and printed in milliseconds, so 0.00125 appears as 1.25 ms. The total is
// the sum of the three phases: 0.00125 + 0.5 + 2.0 = 2.50125.
GenerationMetrics sample() {
  GenerationMetrics m;
  m.tokenizationTime = 0.00125;
  m.prefillTime = 0.5;
  m.generationTime = 2.0;
  m.totalTime = 2.50125;
  m.promptTokens = 1000;
  m.generatedTokens = 42;
  m.prefillTokensPerSecond = 2000;
  m.generationTokensPerSecond = 21;
  m.mlxActiveMemoryMB = 1234.56;
  m.mlxCacheMemoryMB = 0;
  m.mlxPeakMemoryMB = 2048.04;
  m.processFootprintMB = 3000.5;
  return m;
}

TEST(GenerationMetricsTest, TextForms) {
  const std::string expected =
      "╔══════════════════════════════════════════════════════════════╗\n"
      "║                    DETAILED PROFILING                        ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ TOKENIZATION                                                 ║\n"
      "║   Time:     1.25 ms                                       ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ PREFILL (1000 tokens)                                       ║\n"
      "║   Time:   500.00 ms                                       ║\n"
      "║   Speed:  2000.0 tok/s                                    ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ GENERATION (  42 tokens)                                    ║\n"
      "║   Time:  2000.00 ms                                       ║\n"
      "║   Speed:    21.0 tok/s                                    ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ MLX MEMORY                                                   ║\n"
      "║   Active:  1234.6 MB                                      ║\n"
      "║   Cache:      0.0 MB                                      ║\n"
      "║   Peak:    2048.0 MB                                      ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ PROCESS MEMORY                                               ║\n"
      "║   Footprint:  3000.5 MB                                   ║\n"
      "╠══════════════════════════════════════════════════════════════╣\n"
      "║ TOTAL:  2501.25 ms                                       ║\n"
      "╚══════════════════════════════════════════════════════════════╝";
  EXPECT_EQ(sample().summary(), expected);
  // The compact form rounds to whole megabytes: 1234.56 gives 1235, while 3000.5 is an exact tie
  // and prints as the even 3000.
  EXPECT_EQ(
      sample().compactSummary(),
      "Prefill: 2000 tok/s (1000 tok) | Gen: 21.0 tok/s (42 tok) | MLX: 1235MB active, 2048MB peak | Proc: 3000MB");

  MemoryDelta shrink;
  // Less than one megabyte of 1048576 bytes shows as a plain 0, without a sign.
  shrink.mlxActiveDelta = -500000;
  EXPECT_EQ(shrink.text(), "MLX: 0MB active");
  // Five bytes beyond -3 MB still print as -3, so the division truncates toward zero instead of
  // flooring to -4.
  shrink.mlxActiveDelta = -3 * 1048576 - 5;
  EXPECT_EQ(shrink.text(), "MLX: -3MB active");
  MemoryDelta grow;
  grow.mlxActiveDelta = 2 * 1048576;
  EXPECT_EQ(grow.text(), "MLX: +2MB active");

  MemorySnapshot snapshot;
  // The text drops partial megabytes, so a cache one byte short of 1 MB reads as 0MB. mlxTotal
  // works in bytes and loses nothing: (5 MB + 7) + (1 MB - 1) = 6 MB + 6.
  snapshot.mlxActive = 5 * 1048576 + 7;
  snapshot.mlxCache = 1048575;
  snapshot.mlxPeak = 9 * 1048576;
  EXPECT_EQ(snapshot.text(), "MLX Active: 5MB | Cache: 0MB | Peak: 9MB");
  EXPECT_EQ(snapshot.mlxTotal(), 6 * 1048576 + 6);

  ProfiledStep step{"encode", snapshot, snapshot, 0.12345};
  EXPECT_EQ(step.text(), "[encode] 0.123s");
  // With no steps the total is 0.000s. With two it is the sum of their durations, 0.12345 + 1.0,
  // rounded to 1.123s.
  ProfileSummary summary;
  summary.deviceInfo.architecture = "x86_64";
  EXPECT_EQ(summary.text(), "PROFILING SUMMARY\nDevice: x86_64\nTotal: 0.000s");
  summary.steps = {step, {"decode", snapshot, snapshot, 1.0}};
  EXPECT_EQ(summary.text(), "PROFILING SUMMARY\nDevice: x86_64\nencode: 0.123s\ndecode: 1.000s\nTotal: 1.123s");
}

TEST(GenerationMetricsTest, ProfiledGenerationFillsTheFigures) {
  auto& profiler = MLXProfiler::shared();
  // Start from a known state, whatever an earlier test left in the shared profiler.
  profiler.disable();
  // Nothing recorded: no division by zero.
  profiler.enable();
  const auto empty = getMetrics(profiler);
  EXPECT_EQ(empty.prefillTokensPerSecond, 0);
  EXPECT_EQ(empty.generationTokensPerSecond, 0);
  profiler.disable();

  // The stub needs no caches and returns the same row each time, so greedy decoding picks id 5 at
  // every step.
  GenerationLoop::Model model{[] { return std::vector<tensor::nn::KVCache>(); },
                              [](const tensor::Array&, std::vector<tensor::nn::KVCache>*) {
                                std::vector<float> row(8, 0.0f);
                                row[5] = 1.0f;
                                return tensor::Array::fromVector(row, {8});
                              }};
  // The stop predicate is false for every id, so the token budget alone ends the run and the count
  // of 6 is exact.
  const GenerationLoop::Prompt prompt{[] {
                                        return std::vector<int32_t>{1, 2, 3, 4};
                                      },
                                      [](int32_t) { return false; },
                                      [](const std::vector<int32_t>& ids) { return std::string(ids.size(), 'x'); }, 20,
                                      true};
  auto p = GenerateParameters::greedy();
  p.maxTokens = 6;
  auto [result, metrics] = withProfiling(true, [&] { return GenerationLoop::run(model, prompt, p, {}); });
  EXPECT_EQ(result.generatedTokens, 6);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->promptTokens, 4);
  EXPECT_EQ(metrics->generatedTokens, 6);
  // Durations depend on the machine, so only their sign and their sum are checked. The tolerance
  // covers rounding in the floating-point addition.
  EXPECT_GE(metrics->prefillTime, 0);
  EXPECT_NEAR(metrics->totalTime, metrics->tokenizationTime + metrics->prefillTime + metrics->generationTime, 1e-12);
  EXPECT_FALSE(profiler.isEnabled());  // off before, off after

  // Asked not to profile a profiler that is on: it stays on and no figures come back.
  profiler.enable();
  auto [value, none] = withProfiling(false, [] { return 7; });
  EXPECT_EQ(value, 7);
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(profiler.isEnabled());
  profiler.disable();
}

}  // namespace
}  // namespace fluxtext
