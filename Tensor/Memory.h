#pragma once
// The allocator's own figures, in bytes, and the buffer cache limits.
#include <cstddef>
#include <string>

namespace tensor::memory {

size_t activeMemory();  // bytes held by live arrays (external, memory-mapped data not counted)
size_t peakMemory();    // highest activeMemory since start or the last resetPeakMemory
void resetPeakMemory();
size_t allocationCount();  // buffers the allocator has handed out since start (cache hits included)
size_t cacheMemory();      // bytes held by the buffer cache for reuse
size_t cacheLimit();
size_t setCacheLimit(size_t limit);  // returns the previous limit; trims the cache at once
size_t memoryLimit();
size_t setMemoryLimit(size_t limit);  // soft limit used by callers' checks; returns the previous one
size_t wiredLimit();
size_t setWiredLimit(size_t limit);  // kept as a value: nothing is wired on the CPU
void clearCache();

struct DeviceInfo {
  std::string architecture;  // e.g. "x86_64 avx512_core_amx"
  size_t memorySize = 0;     // physical memory in bytes
  size_t maxRecommendedWorkingSetSize = 0;
  int cores = 0;
};
DeviceInfo deviceInfo();

}  // namespace tensor::memory
