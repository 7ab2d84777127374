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
  void start(const std::string& phase);
  void end(const std::string& phase);
  void setTotalSteps(int64_t steps);
  void recordStep(double seconds);

 private:
  MLXProfiler() = default;

  mutable std::mutex lock;
  bool enabled = false;
  std::shared_ptr<ProfilingSession> session;
  std::vector<TimingEntry> timings;
  std::vector<double> stepTimes;
};

}  // namespace mlxprofiler
