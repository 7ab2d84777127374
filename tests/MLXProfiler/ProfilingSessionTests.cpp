/*
 * Checks what ProfilingSession records and what it derives from that. Phases, steps, instants and
 * counters are stamped relative to the session's start on a clock the tests move by hand; steps
 * are reported when they end, so their start is computed backwards. The memory timeline merges
 * recorded snapshots with the sampler's entries, and phase summaries pair begins with ends and
 * read their statistics from the samples in between. A sampler runs for real only in the finish
 * test; elsewhere it is absent or filled by hand, which keeps the figures exact.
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
using P = ProfilingPhase;

// Events stay in the order they were recorded, even where a computed start lies before that of the
// event in front.
TEST(ProfilingSessionTest, RecordsPhasesStepsInstantsAndCountersOnTheSessionClock) {
  ScriptedMachine machine;
  machine.reading->mlxActiveBytes = 3 << 20;
  machine.reading->mlxCacheBytes = 1 << 20;
  machine.reading->mlxPeakBytes = 4 << 20;
  machine.reading->processFootprintBytes = 8 << 20;
  auto session = machine.session(withoutSampler());

  machine.at(1000);
  session->beginPhase("Denoising", C::denoisingLoop);
  machine.at(251'000);
  // Recorded at 251000 with a duration of 250000, so the event starts at 1000.
  session->recordStep(1, 4, 250'000, C::denoisingStep);
  machine.at(300'000);
  // 300000 - 400000 would fall before the session's start. The start is held at 0 and the duration
  // stays as given.
  session->recordStep(2, 4, 400'000, C::denoisingStep);  // longer than the session so far
  // Starts at 300000 - 50000 = 250000, by the same rule as a step.
  session->recordComplete("Train Step 3", C::custom, 50'000);
  // Instants and counters take the caller's timestamp as it is; 42 is not related to the clock.
  session->recordInstant("mark", C::custom, 42);
  session->addCounterEvent("Training Loss", 77, {{"loss", 0.5}});
  machine.at(500'000);
  session->endPhase("Denoising", C::denoisingLoop);

  const auto events = session->getEvents();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0].phase, P::begin);
  EXPECT_EQ(events[0].timestampUs, 1000u);
  EXPECT_FALSE(events[0].mlxActiveBytes);  // no snapshot at phase boundaries by default
  EXPECT_EQ(events[0].threadId, 2);

  EXPECT_EQ(events[1].name, "Step 1/4");
  EXPECT_EQ(events[1].phase, P::complete);
  EXPECT_EQ(events[1].timestampUs, 1000u);
  EXPECT_EQ(events[1].durationUs, 250'000u);
  EXPECT_EQ(events[1].stepIndex, 1);
  EXPECT_EQ(events[1].totalSteps, 4);
  EXPECT_EQ(events[1].mlxActiveBytes, 3 << 20);
  EXPECT_EQ(events[1].processFootprintBytes, 8 << 20);
  EXPECT_EQ(events[2].timestampUs, 0u);
  EXPECT_EQ(events[2].durationUs, 400'000u);
  EXPECT_EQ(events[3].timestampUs, 250'000u);
  EXPECT_EQ(events[4].phase, P::instant);
  EXPECT_EQ(events[4].timestampUs, 42u);
  // A counter leaves an event in the list and its values in a list of their own.
  EXPECT_EQ(events[5].phase, P::counter);
  EXPECT_EQ(events[5].threadId, 9);
  EXPECT_EQ(events[6].phase, P::end);
  EXPECT_EQ(events[6].timestampUs, 500'000u);
  ASSERT_EQ(session->getCounterValues().size(), 1u);
  EXPECT_EQ(session->getCounterValues()[0], (CounterValue{"Training Loss", 77, {{"loss", 0.5}}}));
  // Steps add no timeline entry unless asked.
  EXPECT_TRUE(session->getMemoryTimeline().empty());
  EXPECT_TRUE(session->getSamples().empty());
  EXPECT_TRUE(session->getStalls().empty());
  // No sampler, hence no backend to name.
  EXPECT_FALSE(session->activeGPUBackend());
}

// A wall clock can be set back during a run. Timestamps are unsigned and stop at 0, while the
// elapsed time is signed and does go negative.
TEST(ProfilingSessionTest, ClockSetBackGivesZeroTimestamps) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  *machine.nowUs = machine.zero - 5'000'000;
  session->recordInstant("now", C::custom, session->currentTimestampUsPublic());
  EXPECT_EQ(session->getEvents()[0].timestampUs, 0u);
  EXPECT_LT(session->elapsedSeconds(), 0);
}

// Phase boundaries take a full reading; a step entry is lighter and leaves out GPU load and system
// memory.
TEST(ProfilingSessionTest, SnapshotsAndPerStepEntriesFeedTheTimeline) {
  ScriptedMachine machine;
  machine.reading->mlxActiveBytes = 524288;
  machine.reading->gpuUtilization = 55;
  machine.reading->cpuTimeSeconds = 2.5;
  SystemMemorySnapshot system;
  system.anonymousBytes = 1 << 20;
  machine.reading->systemMemory = system;
  auto config = withoutSampler();
  config.snapshotAtPhaseBoundaries = true;
  config.trackPerStepMemory = true;
  auto session = machine.session(config);

  machine.at(10);
  session->beginPhase("VAE Decode", C::vaeDecode);
  machine.at(20);
  session->recordStep(1, 1, 5, C::denoisingStep);
  machine.at(30);
  session->endPhase("VAE Decode", C::vaeDecode);

  const auto events = session->getEvents();
  EXPECT_EQ(events[0].mlxActiveBytes, 524288);
  EXPECT_EQ(events[2].mlxActiveBytes, 524288);
  const auto timeline = session->getMemoryTimeline();
  ASSERT_EQ(timeline.size(), 3u);
  EXPECT_EQ(timeline[0].context, "begin:VAE Decode");
  EXPECT_EQ(timeline[0].mlxActiveMB, 0.5);
  EXPECT_EQ(timeline[0].gpuUtilization, 55);
  EXPECT_EQ(timeline[0].systemAnonymousMB, 1.0);
  EXPECT_EQ(timeline[1].context, "step:1/1");
  EXPECT_EQ(timeline[1].timestampUs, 20u);  // at the step's end, not its start
  // The machine reads 55 % at this point, but step entries do not carry the GPU load; it stays at
  // 0.
  EXPECT_EQ(timeline[1].gpuUtilization, 0);
  EXPECT_FALSE(timeline[1].systemAnonymousMB);
  EXPECT_EQ(timeline[1].cpuTimeSeconds, 2.5);
  EXPECT_EQ(timeline[2].context, "end:VAE Decode");
}

// The samples go in out of order, at 50 and then at 5, and come out sorted. At the shared time 50
// the recorded entry is placed before the sample.
TEST(ProfilingSessionTest, TimelineMergesSamplesAfterRecordedEntriesAtEqualTimes) {
  ScriptedMachine machine;
  auto config = withoutSampler();
  config.enableSampling = true;
  config.snapshotAtPhaseBoundaries = true;
  auto session = machine.session(config);
  // The next line uses this pointer, so a missing sampler must end the test here.
  ASSERT_TRUE(session->sampler());
  session->sampler()->insert(sample(50, 0, 0));
  session->sampler()->insert(sample(5, 0, 0));
  machine.at(50);
  session->beginPhase("Load VAE", C::vaeLoad);
  const auto timeline = session->getMemoryTimeline();
  ASSERT_EQ(timeline.size(), 3u);
  EXPECT_EQ(timeline[0].timestampUs, 5u);
  EXPECT_EQ(timeline[1].context, "begin:Load VAE");
  EXPECT_EQ(timeline[2].context, "sample");
  EXPECT_EQ(session->activeGPUBackend(), GPUUtilizationBackend::deviceUtilization);
}

// Creating the session takes one hold against idle sleep, and finish() ends sampling. A second
// finish() must change nothing, and recording still works afterwards.
TEST(ProfilingSessionTest, FinishStopsTheSamplerAndReleasesTheHoldOnce) {
  ScriptedMachine machine;
  auto sources = machine.sources();
  int holds = 0;
  std::string reason;
  // Stands in for the system's hold and counts how often one is requested and with which reason.
  sources.holdIdleSleep = [&](const std::string& why) {
    ++holds;
    reason = why;
    return std::make_shared<IdleSleepAssertion>(why, std::nullopt);
  };
  sources.startSampler = true;
  sources.sampleSource = [](GPUUtilizationReader&, bool) { return MetricsSample{}; };
  auto config = ProfilingConfig::singleRun();
  // Keeps the test from depending on the power queries.
  config.recordPowerManagement = false;
  auto session = ProfilingSession::make(config, "test", sources);
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(reason, "MLXProfiler session " + session->sessionId());
  session->finish();
  const auto taken = session->getSamples().size();
  // Stopping takes a final sample, so there is at least one even if the thread had no time to run.
  EXPECT_GE(taken, 1u);
  session->finish();
  EXPECT_EQ(session->getSamples().size(), taken);
  session->recordInstant("after", C::custom, 1);
  EXPECT_EQ(session->getEvents().size(), 1u);
}

// The sources would answer in both cases; it is the configuration flag that decides whether the
// session keeps the answers.
TEST(ProfilingSessionTest, PowerManagementIsRecordedOnlyWhenAsked) {
  ScriptedMachine machine;
  auto sources = machine.sources();
  sources.powerSource = [] { return std::optional<std::string>("AC Power"); };
  sources.powerManagementSettings = [] { return std::map<std::string, std::string>{{"sleep", "1"}}; };
  auto config = withoutSampler();
  auto off = ProfilingSession::make(config, "test", sources);
  EXPECT_FALSE(off->powerSource());
  EXPECT_TRUE(off->powerManagementSettings().empty());
  config.recordPowerManagement = true;
  auto on = ProfilingSession::make(config, "test", sources);
  EXPECT_EQ(on->powerSource(), "AC Power");
  EXPECT_EQ(on->powerManagementSettings().at("sleep"), "1");
  // The length of a UUID in its hyphenated text form.
  EXPECT_EQ(on->sessionId().size(), 36u);
  EXPECT_NE(on->sessionId(), off->sessionId());
}

// Works like a stack for each name. The end at 300 closes the begin at 100, giving 0.2 ms, and the
// end at 1000 closes the begin at 0, giving 1 ms. Summaries come in the order of the ends, so the
// inner phase is first.
TEST(PhaseSummaryTest, PairsEndsWithTheLatestOpenBeginOfTheirName) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  const std::pair<uint64_t, P> script[] = {{0, P::begin}, {100, P::begin}, {300, P::end}, {1000, P::end}};
  for (const auto& [us, phase] : script) {
    machine.at(us);
    if (phase == P::begin) {
      session->beginPhase("A", C::custom);
    } else {
      session->endPhase("A", C::custom);
    }
  }
  // An end without a begin yields no summary.
  session->endPhase("never begun", C::custom);
  const auto summaries = session->phaseSummaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].startUs, 100u);
  EXPECT_EQ(summaries[0].durationMs, 0.2);
  EXPECT_EQ(summaries[1].startUs, 0u);
  EXPECT_EQ(summaries[1].durationMs, 1.0);
  // Without a sampler only the times are known.
  EXPECT_FALSE(summaries[0].cpuPercent);
  EXPECT_FALSE(summaries[0].gpu);
  EXPECT_FALSE(summaries[0].compressorGrowthMB);
  EXPECT_FALSE(summaries[0].peakMLXActiveMB);
}

// Three samples at 0, 1 and 2 s lie inside the first phase, none inside the second, and the third
// phase ends before it begins.
TEST(PhaseSummaryTest, StatisticsComeFromTheSamplesInsideThePhase) {
  ScriptedMachine machine;
  auto config = withoutSampler();
  config.enableSampling = true;
  auto session = machine.session(config);
  SystemMemorySnapshot small, large;
  small.compressorOccupiedBytes = int64_t(100) << 20;
  // 2148 MiB does not fit into 32 bits, so the shift needs the 64-bit type.
  large.compressorOccupiedBytes = int64_t(2148) << 20;
  auto s0 = sample(0, 10, 1.0, 1 << 20, 10 << 20);
  s0.systemMemory = small;
  auto s2 = sample(2'000'000, 30, 4.0, 3 << 20, 5 << 20);
  s2.systemMemory = large;
  // The middle sample has no system snapshot but the highest process footprint, so the growth and
  // the peak come from different samples.
  for (const auto& s : {s0, sample(1'000'000, 20, 2.0, 2 << 20, 30 << 20), s2}) session->sampler()->insert(s);

  machine.at(0);
  session->beginPhase("Denoising", C::denoisingLoop);
  machine.at(2'000'000);
  session->endPhase("Denoising", C::denoisingLoop);
  machine.at(3'000'000);
  session->beginPhase("after", C::custom);
  machine.at(4'000'000);
  session->endPhase("after", C::custom);
  machine.at(4'000'000);
  session->beginPhase("backwards", C::custom);
  // The clock goes back within the phase.
  machine.at(3'500'000);
  session->endPhase("backwards", C::custom);

  const auto s = session->phaseSummaries();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_DOUBLE_EQ(*s[0].cpuPercent, 150.0);  // 3 CPU seconds in 2 wall seconds
  ASSERT_TRUE(s[0].gpu);
  EXPECT_EQ(s[0].gpu->count, 3);
  // Midpoint weights of 0.5, 1 and 0.5 s: (5 + 20 + 15) / 2 = 20.
  EXPECT_DOUBLE_EQ(s[0].gpu->mean, 20.0);
  // The last snapshot in the phase minus the first: 2148 - 100.
  EXPECT_DOUBLE_EQ(*s[0].compressorGrowthMB, 2048.0);
  EXPECT_DOUBLE_EQ(*s[0].peakMLXActiveMB, 3.0);
  EXPECT_DOUBLE_EQ(*s[0].peakProcessMB, 30.0);
  // After the last sample: clamped CPU readings give 0, and no sample lies inside.
  EXPECT_DOUBLE_EQ(*s[1].cpuPercent, 0.0);
  EXPECT_FALSE(s[1].peakMLXActiveMB);
  // The end is raised to the start, and with no wall time there is no CPU load to compute.
  EXPECT_EQ(s[2].endUs, s[2].startUs);
  EXPECT_EQ(s[2].durationMs, 0);
  EXPECT_FALSE(s[2].cpuPercent);
}

// Names are matched by the phrases they contain, ignoring case and leading numbers, and the first
// matching rule wins. "Unload Text Encoder" also contains "load text encoder", and "Semantic Code
// Generation" contains "generation", so the specific rules have to come first. A name that fits no
// rule, the empty one included, becomes custom.
TEST(PhaseSummaryTest, InferCategoryFollowsTheOrderOfItsRules) {
  const std::pair<const char*, C> cases[] = {
      {"Load Text Encoder", C::textEncoderLoad},
      {"3. Unload Text Encoder", C::textEncoderUnload},
      {"2. Text Encoding", C::textEncoding},
      {"1b. VLM Interpretation", C::vlmInterpretation},
      {"4. Load Transformer", C::transformerLoad},
      {"unload transformer", C::transformerUnload},
      {"Unload VAE", C::vaeLoad},  // contains "load vae"
      {"6. Denoising Loop", C::denoisingLoop},
      {"Audio Denoise", C::audioDenoise},
      {"Load Audio Model", C::audioLoad},
      {"7. VAE Decode", C::vaeDecode},
      {"8. Post-processing", C::postProcess},
      {"Tokenization", C::tokenization},
      {"Prefill", C::prefill},
      {"Generation", C::generation},
      {"Semantic Code Generation", C::semanticCodeGen},
      {"Flow Matching", C::flowMatching},
      {"Codec Decode", C::codecDecode},
      {"Training", C::custom},
      {"", C::custom},
  };
  for (const auto& [name, category] : cases) {
    EXPECT_EQ(ProfilingSession::inferCategory(name), category) << name;
  }
}

}  // namespace
}  // namespace mlxprofiler
