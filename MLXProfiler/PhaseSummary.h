#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "MLXProfiler/ProfilingRecords.h"
#include "MLXProfiler/TimeWeightedStatistics.h"

namespace mlxprofiler {

// One completed phase with the load and memory figures of the samples taken during it.
struct PhaseSummary {
  std::string name;
  ProfilingCategory category = ProfilingCategory::custom;
  uint64_t startUs = 0;
  uint64_t endUs = 0;  // never before startUs
  double durationMs = 0;
  std::optional<double> cpuPercent;  // process CPU time over wall time; several busy cores exceed 100
  std::optional<SampleAggregate> gpu;
  std::optional<double> compressorGrowthMB;
  std::optional<double> peakMLXActiveMB;
  std::optional<double> peakProcessMB;
};

}  // namespace mlxprofiler
