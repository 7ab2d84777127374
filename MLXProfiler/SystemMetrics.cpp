/*
 * Takes momentary readings of memory, CPU time and GPU use from the tensor library, the operating
 * system and the GPU reader. Callers get plain values; the GPU reader is the one object kept
 * between calls.
 */
#include "MLXProfiler/SystemMetrics.h"

#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "MLXProfiler/GPUUtilization.h"
#include "Platform/System/ProcessInfo.h"
#include "Tensor/Memory.h"

namespace mlxprofiler {

SystemMetrics::MLXMemorySnapshot SystemMetrics::mlxMemory() {
  MLXMemorySnapshot s;
  s.activeBytes = static_cast<int64_t>(tensor::memory::activeMemory());
  s.cacheBytes = static_cast<int64_t>(tensor::memory::cacheMemory());
  s.peakBytes = static_cast<int64_t>(tensor::memory::peakMemory());
  return s;
}

double SystemMetrics::processCPUTime() {
  // Zeroed first, so a failed getrusage, whose result is not checked, yields 0 seconds.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6) +
         (double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6);
}

int64_t SystemMetrics::processFootprint() { return static_cast<int64_t>(platform::processMemory().footprint); }

int64_t SystemMetrics::gpuUtilization() {
  // Built on the first call and shared by later ones; the language makes that initialisation
  // happen once even across threads.
  static GPUUtilizationReader reader(GPUUtilizationBackend::deviceUtilization);
  return reader.read();
}

std::optional<SystemMemorySnapshot> SystemMetrics::systemMemory() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Copies to the end of the stream, as files under /proc report no useful size in advance.
  text << in.rdbuf();
  return SystemMemorySnapshot::fromMeminfo(text.str());
}

}  // namespace mlxprofiler
