/*
 * Builds the preset configurations, each from singleRun, which is the member defaults, with at
 * most one option changed.
 */
#include "MLXProfiler/ProfilingConfig.h"

namespace mlxprofiler {

ProfilingConfig ProfilingConfig::singleRun() { return ProfilingConfig{}; }

ProfilingConfig ProfilingConfig::detailed() {
  auto c = singleRun();
  c.trackPerStepMemory = true;
  return c;
}

ProfilingConfig ProfilingConfig::fineGrained() {
  auto c = singleRun();
  c.gpuBackend = GPUUtilizationBackend::ioReportResidency;
  return c;
}

// Both arguments are ignored, so they do not affect the result.
ProfilingConfig ProfilingConfig::benchmark(int, int) {
  auto c = singleRun();
  c.exportChromeTrace = false;
  return c;
}

}  // namespace mlxprofiler
