#pragma once

#include <filesystem>
#include <optional>

#include "MLXProfiler/GPUUtilization.h"

namespace mlxprofiler {

// The options of one profiling session; a session keeps its own copy.
struct ProfilingConfig {
  bool trackMemory = true;  // with enableSampling: run the background sampler
  bool trackPerStepMemory = false;
  std::optional<std::filesystem::path> outputDirectory;
  bool exportChromeTrace = true;  // for the host; no profiler operation reads it
  bool printSummary = true;       // for the host likewise
  bool enableSampling = true;
  int samplingIntervalMs = 16;
  int systemMemorySamplingIntervalMs = 500;
  bool trackSystemMemory = true;
  bool snapshotAtPhaseBoundaries = false;
  GPUUtilizationBackend gpuBackend = GPUUtilizationBackend::deviceUtilization;
  bool preventIdleSleep = true;
  double stallThresholdSeconds = 5.0;
  bool recordPowerManagement = true;

  static ProfilingConfig singleRun();
  static ProfilingConfig detailed();                       // singleRun with a timeline entry per step
  static ProfilingConfig fineGrained();                    // singleRun preferring the residency GPU source
  static ProfilingConfig benchmark(int runs, int warmup);  // singleRun without the trace export

  bool operator==(const ProfilingConfig&) const = default;
};

}  // namespace mlxprofiler
