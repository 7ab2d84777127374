#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MLXProfiler/ProfilingSession.h"
#include "MLXProfiler/TimingMetrics.h"
#include "MLXProfiler/TrainingMetrics.h"

namespace mlxprofiler {

// One timed span as the profiler recorded it.
struct TimingEntry {
  std::string name;
  double duration = 0;  // seconds
  std::chrono::system_clock::time_point startTime;
  std::chrono::system_clock::time_point endTime;

  double durationMs() const { return duration * 1000; }
  std::string durationFormatted() const;
};

// The process-wide profiler: named timers and denoising step times, forwarded to an installed
// session. It starts disabled and nothing in the engines enables it: then every hook takes the
// lock, reads the flag and returns.
class MLXProfiler {
 public:
  static MLXProfiler& shared();

  bool isEnabled() const;
  // Switching on empties the timers, timings and step times and zeroes the LLM and TTS figures.
  void enable();
  // Keeps what was recorded.
  void disable();

  std::shared_ptr<ProfilingSession> activeSession() const;
  void setActiveSession(std::shared_ptr<ProfilingSession> session);

  void start(const std::string& name);
  void end(const std::string& name);
  // A span of that length that ends now; not forwarded to the session.
  void record(const std::string& name, double seconds);
  void recordStep(double seconds);
  // Announces the coming loop's step count; stored whether enabled or not.
  void setTotalSteps(int64_t total);
  // Times the body when enabled; a body that throws records nothing.
  template <typename Body>
  auto measure(const std::string& name, Body&& body) -> decltype(body());
  // Empties the timers, timings and step times; the rest stays.
  void reset();

  std::vector<TimingEntry> getTimings() const;
  std::vector<double> getStepTimes() const;

  // The active session's report unchanged; empty without a session.
  std::string generateReport() const;

  // Text generation, gated by isEnabled; each stage also runs the named timer of its stage.
  void startTokenization();
  void endTokenization(int64_t tokenCount);
  void startPrefill();
  void endPrefill();
  void startGeneration();
  void endGeneration(int64_t tokenCount);
  void addDecodingTime(double seconds);
  // Not gated: what was stored last.
  LLMMetrics getLLMMetrics() const;
  void resetLLMState();

  // Speech synthesis, likewise; it shares the tokenization figures of text generation.
  void startSemanticGen();
  void endSemanticGen(int64_t frameCount);
  void startFlowMatching();
  void endFlowMatching();
  void startCodecDecode();
  void endCodecDecode();
  void setTTFT(double seconds);
  void setAudioDuration(double seconds);
  TTSMetrics getTTSMetrics() const;
  void resetTTSState();

  // Training runs, recorded whether enabled or not; a session also gets events and counters.
  void startTrainingSession(const std::map<std::string, std::string>& config);
  void recordTrainingStep(const TrainingStepMetrics& metrics);
  void recordValidation(int64_t iteration, float loss, double duration);
  std::vector<TrainingStepMetrics> getTrainingMetrics() const;
  std::vector<ValidationMetrics> getValidationMetrics() const;
  TrainingSummary getTrainingSummary() const;

  // For hooks that hold their own figures.
  int64_t stepCount() const;
  int64_t totalStepsCount() const;

 private:
  MLXProfiler() = default;
  void appendTiming(const std::string& name, std::chrono::system_clock::time_point start,
                    std::chrono::system_clock::time_point end);

  mutable std::mutex lock;
  bool enabled = false;
  std::shared_ptr<ProfilingSession> session;
  std::vector<TimingEntry> timings;
  std::vector<double> stepTimes;
  int64_t steps = 0;
  int64_t totalSteps = 0;
  std::map<std::string, std::chrono::system_clock::time_point> activeTimers;
  std::vector<TrainingStepMetrics> trainingSteps;
  std::vector<ValidationMetrics> validationEntries;
  std::optional<std::chrono::system_clock::time_point> trainingStartTime;

  // Absolute times in seconds; each family under its own lock, never held with another.
  struct LLMState {
    double tokenizationStart = 0, tokenizationEnd = 0;
    double prefillStart = 0, prefillEnd = 0;
    double generationStart = 0, generationEnd = 0;
    int64_t promptTokens = 0, generatedTokens = 0;
    double decodingTime = 0;
  };
  struct TTSState {
    double semanticStart = 0, semanticEnd = 0;
    double flowMatchingStart = 0, flowMatchingEnd = 0;
    double codecStart = 0, codecEnd = 0;
    double timeToFirstToken = 0;
    int64_t frames = 0;
    double audioDuration = 0;
  };
  template <typename State>
  void stamp(std::mutex& m, State& state, double State::*field, int64_t State::*count = nullptr, int64_t value = 0);
  mutable std::mutex llmLock;
  LLMState llm;
  mutable std::mutex ttsLock;
  TTSState tts;
};

template <typename Body>
auto MLXProfiler::measure(const std::string& name, Body&& body) -> decltype(body()) {
  if (!isEnabled()) return body();
  const auto start = std::chrono::system_clock::now();
  if constexpr (std::is_void_v<decltype(body())>) {
    body();
    appendTiming(name, start, std::chrono::system_clock::now());
  } else {
    auto result = body();
    appendTiming(name, start, std::chrono::system_clock::now());
    return result;
  }
}

}  // namespace mlxprofiler
