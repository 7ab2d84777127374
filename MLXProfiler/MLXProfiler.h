#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mlxprofiler {

// One timed phase as the profiler recorded it.
struct TimingEntry {
  std::string name;
  double duration = 0;  // seconds
  std::chrono::system_clock::time_point startTime;
  std::chrono::system_clock::time_point endTime;
};

// The timings of one text generation, in seconds, with the prompt and generated token counts.
struct LLMMetrics {
  double tokenizationTime = 0;
  double prefillTime = 0;
  double generationTime = 0;
  double decodingTime = 0;
  int64_t promptTokens = 0;
  int64_t generatedTokens = 0;

  double totalTime() const { return tokenizationTime + prefillTime + generationTime; }
  double prefillTokensPerSecond() const { return prefillTime > 0 ? double(promptTokens) / prefillTime : 0; }
  double generationTokensPerSecond() const { return generationTime > 0 ? double(generatedTokens) / generationTime : 0; }
};

// A profiling session; the profiler's session type builds its own multi-line report.
class ProfilingSession {
 public:
  virtual ~ProfilingSession() = default;
  virtual std::string generateReport() const = 0;
};

// The process-wide profiler as the engine's libraries read it. Nothing in the image engine starts
// a session, so there is none and nothing is recorded unless the profiler is switched on.
class MLXProfiler {
 public:
  static MLXProfiler& shared();

  // The current session; none unless one has been started.
  std::shared_ptr<ProfilingSession> activeSession() const;

  // Copies of the recorded phase timings and denoising step durations (seconds), in the order
  // they were recorded.
  std::vector<TimingEntry> getTimings() const;
  std::vector<double> getStepTimes() const;

  // The active session's report unchanged; empty without a session.
  std::string generateReport() const;

  // The hooks the libraries call around their phases and steps. Nothing in the engines switches
  // the profiler on, so they return at once.
  bool isEnabled() const;
  // Switching on empties what was recorded, the text-generation figures included.
  void enable();
  void disable();
  void start(const std::string& phase);
  void end(const std::string& phase);
  void setTotalSteps(int64_t steps);
  void recordStep(double seconds);

  // Text generation: the phases of one generation, each stored as absolute times (gated by
  // isEnabled). getLLMMetrics is not gated: it reports what was stored last.
  void startTokenization();
  void endTokenization(int64_t tokenCount);
  void startPrefill();
  void endPrefill();
  void startGeneration();
  void endGeneration(int64_t tokenCount);
  void addDecodingTime(double seconds);
  LLMMetrics getLLMMetrics() const;
  void resetLLMState();

 private:
  MLXProfiler() = default;

  mutable std::mutex lock;
  bool enabled = false;
  std::shared_ptr<ProfilingSession> session;
  std::vector<TimingEntry> timings;
  std::vector<double> stepTimes;

  struct LLMState {
    double tokenizationStart = 0, tokenizationEnd = 0;
    double prefillStart = 0, prefillEnd = 0;
    double generationStart = 0, generationEnd = 0;
    int64_t promptTokens = 0, generatedTokens = 0;
    double decodingTime = 0;
  };
  // Stores now (and a count) under the state's own lock once the gate is passed.
  void stamp(double LLMState::*field, int64_t LLMState::*count = nullptr, int64_t value = 0);
  mutable std::mutex llmLock;
  LLMState llm;
};

}  // namespace mlxprofiler
