#pragma once

#include <string>
#include <vector>

#include "MLXProfiler/MLXProfiler.h"

namespace flux2 {

// The boxed text report of a generation's phase timings and denoising step times.
struct PerformanceReport {
  // The active profiling session's own report when there is one; otherwise the report of the
  // profiler's recorded timings, empty when nothing was recorded.
  static std::string generate(const mlxprofiler::MLXProfiler& profiler);
  // The report of the given timings and step times (seconds); empty without timings.
  static std::string build(const std::vector<mlxprofiler::TimingEntry>& timings, const std::vector<double>& stepTimes);
};

}  // namespace flux2
