/*
 * Drives the process-wide MLXProfiler through its hooks and checks what it keeps itself and what
 * it passes on to the active session. Timer, step, LLM and TTS hooks depend on enable(); training
 * hooks work without it. With a session set, starts and ends become begin and end events, steps
 * become complete events, and training values become counters. Since all tests share one
 * singleton, a fixture resets it around each of them. The plain metric structs are tested on their
 * own, with figures chosen so that rates and totals can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "MLXProfiler/MLXProfiler.h"
#include "ScriptedSession.h"

namespace mlxprofiler {
namespace {

using testing::ScriptedMachine;
using testing::withoutSampler;
using P = ProfilingPhase;

// The singleton is process-wide: every test starts from a disabled profiler without a session.
class MLXProfilerTest : public ::testing::Test {
 protected:
  // The profiler is disabled and its session detached before the rest is cleared, so the resets
  // start from a profiler that no longer records anywhere.
  void SetUp() override {
    profiler.disable();
    profiler.setActiveSession(nullptr);
    profiler.reset();
    profiler.resetLLMState();
    profiler.resetTTSState();
  }
  // Runs the same reset afterwards, so that the singleton does not keep a test's session alive
  // past its ScriptedMachine.
  void TearDown() override { SetUp(); }
  MLXProfiler& profiler = MLXProfiler::shared();
};

TEST_F(MLXProfilerTest, DisabledHooksRecordNothing) {
  profiler.start("A");
  profiler.end("A");
  profiler.record("B", 1.0);
  profiler.recordStep(0.5);
  int runs = 0;
  // The callable must run exactly once and its result must come through even when nothing is
  // timed; the pre-increment makes both visible as 1.
  EXPECT_EQ(profiler.measure("C", [&] { return ++runs; }), 1);
  EXPECT_TRUE(profiler.getTimings().empty());
  EXPECT_TRUE(profiler.getStepTimes().empty());
  EXPECT_EQ(profiler.stepCount(), 0);
  // The step total is stored in either state.
  profiler.setTotalSteps(8);
  EXPECT_EQ(profiler.totalStepsCount(), 8);
  profiler.startPrefill();
  profiler.endPrefill();
  EXPECT_EQ(profiler.getLLMMetrics().prefillTime, 0);
  // With neither a session nor timings there is nothing to report, and the text is empty.
  EXPECT_EQ(profiler.generateReport(), "");
}

// Covers the life of a timer: an unmatched end, a restart, a normal end, a duration given
// directly, a measured callable and one that throws.
TEST_F(MLXProfilerTest, TimersRecordEntriesAndForwardPhasesToTheSession) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  profiler.setActiveSession(session);
  profiler.enable();

  // An end without a start is ignored; it leaves neither a timing nor an event.
  profiler.end("never started");
  profiler.start("2. Text Encoding");
  // Separates the two starts clearly, so that a timer which kept its first start would fail the
  // startTime check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto restarted = std::chrono::system_clock::now();
  profiler.start("2. Text Encoding");  // restarts the timer
  profiler.end("2. Text Encoding");
  const auto ended = std::chrono::system_clock::now();
  profiler.record("recorded", 2.0);
  EXPECT_EQ(profiler.measure("measured", [] { return 7; }), 7);
  // The exception reaches the caller and no timing is kept for the failed call, which is why three
  // entries are expected and not four.
  EXPECT_THROW(profiler.measure("failing", []() -> int { throw std::runtime_error("no"); }), std::runtime_error);

  const auto timings = profiler.getTimings();
  ASSERT_EQ(timings.size(), 3u);
  EXPECT_EQ(timings[0].name, "2. Text Encoding");
  // Timed from the second start, however long a busy machine holds this thread in between.
  EXPECT_GE(timings[0].startTime, restarted);
  EXPECT_LE(timings[0].endTime, ended);
  EXPECT_LE(timings[0].duration, std::chrono::duration<double>(ended - restarted).count());
  EXPECT_EQ(timings[1].name, "recorded");
  // record() knows only a duration, so the entry's start and end are set that far apart.
  EXPECT_NEAR(std::chrono::duration<double>(timings[1].endTime - timings[1].startTime).count(), 2.0, 1e-6);
  EXPECT_EQ(timings[1].durationMs(), 2000);
  EXPECT_EQ(timings[1].durationFormatted(), "   2.00s ");
  EXPECT_EQ(timings[2].name, "measured");

  // Entries made by record() and measure() stay in the profiler; the session hears only of start()
  // and end().
  const auto events = session->getEvents();
  ASSERT_EQ(events.size(), 3u);  // two begins and one end; nothing for the unmatched end
  EXPECT_EQ(events[0].phase, P::begin);
  // The category is derived from the timer's name, here in spite of the leading number.
  EXPECT_EQ(events[0].category, ProfilingCategory::textEncoding);
  EXPECT_EQ(events[2].phase, P::end);

  profiler.start("running");
  profiler.enable();  // drops running timers
  profiler.end("running");
  // The second enable() also cleared the three finished entries, so the list is empty and not
  // merely free of "running".
  EXPECT_TRUE(profiler.getTimings().empty());
}

// Five steps against an announced total of four show that the index simply counts on: the last one
// is "Step 5/4", neither clamped nor dropped.
TEST_F(MLXProfilerTest, StepsReachTheSessionNumberedFromTheAnnouncedTotal) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  profiler.setActiveSession(session);
  profiler.enable();
  profiler.setTotalSteps(4);
  for (int i = 0; i < 5; ++i) profiler.recordStep(0.25);
  EXPECT_EQ(profiler.getStepTimes(), std::vector<double>(5, 0.25));
  const auto events = session->getEvents();
  ASSERT_EQ(events.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].stepIndex, i + 1);
    EXPECT_EQ(events[i].totalSteps, 4);
    // Seconds are converted to microseconds: 0.25 s is 250000.
    EXPECT_EQ(events[i].durationUs, 250000u);
    EXPECT_EQ(events[i].category, ProfilingCategory::denoisingStep);
  }
  EXPECT_EQ(events[4].name, "Step 5/4");
  // With an active session, the report is the one the session writes.
  EXPECT_EQ(profiler.generateReport(), session->generateReport());
}

// Each start and end pair fills a figure, adds a timing and sends two events. Tokenization time is
// shared: it is stored with the LLM state and shown in the TTS metrics too.
TEST_F(MLXProfilerTest, LLMAndTTSHooksFillTheirFigures) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  profiler.setActiveSession(session);
  profiler.enable();
  profiler.startTokenization();
  profiler.endTokenization(12);
  profiler.startGeneration();
  profiler.endGeneration(30);
  // Decoding time adds up over calls, and produces neither a timing nor an event.
  profiler.addDecodingTime(0.01);
  profiler.addDecodingTime(0.01);
  profiler.startSemanticGen();
  profiler.endSemanticGen(40);
  profiler.startCodecDecode();
  profiler.endCodecDecode();
  profiler.setTTFT(0.125);
  profiler.setAudioDuration(3);

  const auto llm = profiler.getLLMMetrics();
  EXPECT_EQ(llm.promptTokens, 12);
  EXPECT_EQ(llm.generatedTokens, 30);
  EXPECT_DOUBLE_EQ(llm.decodingTime, 0.02);
  EXPECT_GE(llm.generationTime, 0);
  // Decoding time is left out of the total.
  EXPECT_DOUBLE_EQ(llm.totalTime(), llm.tokenizationTime + llm.prefillTime + llm.generationTime);
  const auto tts = profiler.getTTSMetrics();
  EXPECT_EQ(tts.numFrames, 40);
  EXPECT_EQ(tts.timeToFirstToken, 0.125);
  EXPECT_EQ(tts.audioDurationSeconds, 3);
  EXPECT_EQ(tts.tokenizationTime, llm.tokenizationTime);
  std::vector<std::string> names;
  for (const auto& t : profiler.getTimings()) names.push_back(t.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Tokenization", "Generation", "Semantic Code Generation", "Codec Decode"}));
  // Four timed stages with a begin and an end each. Decoding time, TTFT and audio duration add
  // none.
  EXPECT_EQ(session->getEvents().size(), 8u);

  // Clearing the TTS state leaves the tokenization time, because it belongs to the LLM state; only
  // the second reset brings it to 0.
  profiler.resetTTSState();
  EXPECT_EQ(profiler.getTTSMetrics().tokenizationTime, llm.tokenizationTime);
  profiler.resetLLMState();
  EXPECT_EQ(profiler.getTTSMetrics().tokenizationTime, 0);
}

TEST(TimingMetricsTest, SummariesShowRatesAndTotals) {
  // Prefill of 1000 tokens in 0.5 s gives 2000 tok/s. The generation time of 0 must give a rate of
  // 0 and not a division by zero. The total is 2 + 500 + 0 = 502 ms, without the 1.5 ms of
  // decoding.
  const LLMMetrics llm{0.002, 0.5, 0, 0.0015, 1000, 0};
  EXPECT_EQ(llm.prefillTokensPerSecond(), 2000);
  EXPECT_EQ(llm.generationTokensPerSecond(), 0);
  EXPECT_EQ(llm.summary(),
            "Tokenization: 2.0 ms\nPrefill: 500.0 ms (1000 tokens, 2000 tok/s)\nGeneration: 0.0 ms (0 tokens, 0.0 "
            "tok/s)\nDecoding: 1.5 ms\nTotal: 502.0 ms");
  EXPECT_EQ(llm.compactSummary(), "Prefill: 2000 tok/s (1000 tok) | Gen: 0.0 tok/s (0 tok)");

  // The four stages add up to 1.5 s, so 3 s of audio is a realtime factor of 2, and 25 frames in
  // 0.5 s is 50 per second. The 0.1 s to the first token is not part of the total.
  const TTSMetrics tts{0.25, 0.5, 0.5, 0.25, 0.1, 25, 3.0};
  EXPECT_EQ(tts.realtimeFactor(), 2.0);
  EXPECT_EQ(tts.framesPerSecond(), 50);
  EXPECT_EQ(tts.summary(),
            "Tokenization: 250.0 ms\nSemantic Gen: 500.0 ms (25 frames, 50.0 fr/s)\nFlow Matching: 500.0 ms\nCodec "
            "Decode: 250.0 ms\nTTFT: 100.0 ms\nTotal: 1500.0 ms\nAudio: 3.00s | RT factor: 2.00x");
  EXPECT_EQ(tts.compactSummary(), "Semantic: 50.0 fr/s (25 fr) | RT: 2.00x | TTFT: 100ms");
  // Default metrics have zero times, and both rates guard their divisor.
  EXPECT_EQ(TTSMetrics{}.framesPerSecond(), 0);
  EXPECT_EQ(TTSMetrics{}.realtimeFactor(), 0);
}

// Builds a step whose figures follow from its iteration: the throughput is 100 plus the iteration,
// so step 12 reports 112. Active memory is 1 MiB and the duration 1000 microseconds.
TrainingStepMetrics step(int64_t iteration, float loss, int64_t peakBytes = 0) {
  return {iteration, loss, 100.0 + double(iteration), 1e-4f, 1 << 20, peakBytes, 50, 1000};
}

// The fixture leaves the profiler disabled, and the steps are kept all the same.
TEST_F(MLXProfilerTest, TrainingStepsAreKeptEnabledOrNotAndSummarised) {
  EXPECT_EQ(profiler.getTrainingSummary().totalIterations, 0);
  profiler.startTrainingSession({});
  const float losses[] = {0.5f, 0.3f, 0.3f, 0.4f};
  for (int i = 0; i < 4; ++i) profiler.recordTrainingStep(step(i, losses[i], i == 2 ? 2097152 : 1024));
  const auto summary = profiler.getTrainingSummary();
  EXPECT_EQ(summary.totalIterations, 4);
  EXPECT_EQ(summary.finalLoss, 0.4f);
  EXPECT_EQ(summary.bestLoss, 0.3f);
  // Iterations 1 and 2 share the best loss of 0.3; the later one is reported.
  EXPECT_EQ(summary.bestIteration, 2);
  // The mean of 100, 101, 102 and 103.
  EXPECT_DOUBLE_EQ(summary.avgTokensPerSecond, 101.5);
  // The largest peak of all steps, from iteration 2: 2097152 bytes are 2 MB.
  EXPECT_EQ(summary.peakMemoryMB, 2.0);
  EXPECT_GE(summary.totalTrainingTime, 0);
  // Starting a new training session discards the steps of the previous one.
  profiler.startTrainingSession({});
  EXPECT_TRUE(profiler.getTrainingMetrics().empty());
}

// One training step gives a complete event and two counters, one validation gives a complete event
// and one counter; with the opening "Training" begin that makes six events.
TEST_F(MLXProfilerTest, TrainingHooksWriteEventsAndCountersIntoTheSession) {
  ScriptedMachine machine;
  auto session = machine.session(withoutSampler());
  session->metadata = {{"model", "old"}, {"kept", "yes"}};
  profiler.setActiveSession(session);
  profiler.startTrainingSession({{"model", "klein"}});
  // The new metadata is merged: "model" is overwritten and "kept" survives.
  EXPECT_EQ(session->metadata, (std::map<std::string, std::string>{{"kept", "yes"}, {"model", "klein"}}));
  EXPECT_EQ(session->title, "TRAINING PROFILING REPORT");
  machine.at(5000);
  profiler.recordTrainingStep(step(12, 0.25f, 2097152));
  profiler.recordValidation(40, 0.5f, 0.002);

  const auto events = session->getEvents();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].name, "Training");
  EXPECT_EQ(events[0].phase, P::begin);
  EXPECT_EQ(events[1].name, "Train Step 12");
  EXPECT_EQ(events[1].durationUs, 1000u);
  // Recorded at 5000 with a duration of 1000, so the step began at 4000.
  EXPECT_EQ(events[1].timestampUs, 4000u);
  EXPECT_EQ(events[4].name, "Validation (iter 40)");
  EXPECT_EQ(events[4].durationUs, 2000u);
  const auto counters = session->getCounterValues();
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters[0], (CounterValue{"Training Loss", 5000, {{"loss", 0.25}, {"tokens_per_sec", 112}}}));
  EXPECT_EQ(counters[1], (CounterValue{"GPU Memory (MB)", 5000, {{"active", 1.0}, {"peak", 2.0}}}));
  EXPECT_EQ(counters[2], (CounterValue{"Validation Loss", 5000, {{"val_loss", 0.5}}}));
  EXPECT_EQ(profiler.getValidationMetrics().size(), 1u);
}

// A record with a key missing is refused as a whole instead of being filled with defaults. The
// losses 0.125 and 0.5 are exact in binary, so the comparison after the round trip can be exact.
TEST(TrainingMetricsTest, RecordsRoundTripThroughJsonWithEveryKeyRequired) {
  const auto s = step(3, 0.125f, 99);
  EXPECT_EQ(TrainingStepMetrics::fromJson(s.toJson()), s);
  auto missing = s.toJson();
  missing.erase("durationUs");
  EXPECT_FALSE(TrainingStepMetrics::fromJson(missing));
  const ValidationMetrics v{4, 0.5f, 1.25};
  EXPECT_EQ(ValidationMetrics::fromJson(v.toJson()), v);
  EXPECT_FALSE(ValidationMetrics::fromJson(nlohmann::json{{"iteration", 1}, {"loss", 0.5}}));
}

}  // namespace
}  // namespace mlxprofiler
