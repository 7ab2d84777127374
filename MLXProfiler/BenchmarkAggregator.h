#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MLXProfiler/ProfilingSession.h"

namespace mlxprofiler {

// Several profiled runs of one workload, folded into per-phase statistics.
struct BenchmarkResult {
  struct PhaseStats {
    std::string name;
    ProfilingCategory category = ProfilingCategory::custom;
    double meanMs = 0;
    double stdMs = 0;  // sample standard deviation (divisor n - 1, at least 1)
    double minMs = 0;
    double maxMs = 0;
    int64_t count = 0;
  };

  std::vector<PhaseStats> phaseStats;
  std::optional<PhaseStats> stepStats;  // every step of every run pooled
  PhaseStats totalStats;                // over the runs' totals
  double peakMLXActiveMB = 0;
  double peakProcessMB = 0;
  int64_t warmupRuns = 0;
  int64_t measuredRuns = 0;
  std::map<std::string, std::string> metadata;  // the first run's

  std::string generateReport() const;
};

struct BenchmarkAggregator {
  // Every session is a measured run; the warm-up count is only recorded.
  static BenchmarkResult aggregate(const std::vector<std::shared_ptr<ProfilingSession>>& sessions, int64_t warmupCount);

 private:
  static BenchmarkResult::PhaseStats computeStats(const std::string& name, ProfilingCategory category,
                                                  const std::vector<double>& values);
};

}  // namespace mlxprofiler
