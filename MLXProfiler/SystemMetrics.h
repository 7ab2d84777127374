#pragma once

#include <cstdint>
#include <optional>

#include "MLXProfiler/SystemMemorySnapshot.h"

namespace mlxprofiler {

// Readings of the running process and machine; none fails (an unreadable figure is 0 or
// absent) and none takes a profiler lock.
struct SystemMetrics {
  struct MLXMemorySnapshot {
    int64_t activeBytes = 0;
    int64_t cacheBytes = 0;
    int64_t peakBytes = 0;
    double activeMB() const { return double(activeBytes) / 1048576.0; }
    double cacheMB() const { return double(cacheBytes) / 1048576.0; }
    double peakMB() const { return double(peakBytes) / 1048576.0; }
  };

  // The array library's active, cache and peak counters, read in that order.
  static MLXMemorySnapshot mlxMemory();
  // User plus system CPU time of the process so far, seconds.
  static double processCPUTime();
  // The process's resident memory in bytes; 0 when it cannot be read.
  static int64_t processFootprint();
  // The process-wide reader's GPU utilisation, percent.
  static int64_t gpuUtilization();
  // From /proc/meminfo; none when it cannot be read.
  static std::optional<SystemMemorySnapshot> systemMemory();
};

}  // namespace mlxprofiler
