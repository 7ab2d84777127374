#include "MLXProfiler/MLXProfiler.h"

namespace mlxprofiler {

MLXProfiler& MLXProfiler::shared() {
  static MLXProfiler profiler;
  return profiler;
}

std::shared_ptr<ProfilingSession> MLXProfiler::activeSession() const {
  std::lock_guard<std::mutex> guard(lock);
  return session;
}

std::vector<TimingEntry> MLXProfiler::getTimings() const {
  std::lock_guard<std::mutex> guard(lock);
  return timings;
}

std::vector<double> MLXProfiler::getStepTimes() const {
  std::lock_guard<std::mutex> guard(lock);
  return stepTimes;
}

std::string MLXProfiler::generateReport() const {
  const auto current = activeSession();
  return current ? current->generateReport() : std::string();
}

bool MLXProfiler::isEnabled() const {
  std::lock_guard<std::mutex> guard(lock);
  return enabled;
}

// Recording comes with the profiling sessions; while the profiler is off the hooks do nothing.
void MLXProfiler::start(const std::string&) {}

void MLXProfiler::end(const std::string&) {}

void MLXProfiler::setTotalSteps(int64_t) {}

void MLXProfiler::recordStep(double) {}

}  // namespace mlxprofiler
