#pragma once

#include <cstdint>

namespace platform {

// The process's resident memory now and its lifetime high-water mark, in bytes.
struct ProcessMemory {
  uint64_t footprint = 0;
  uint64_t peak = 0;
};

// VmRSS of /proc/self/status, and as the peak its VmHWM or, when higher, the highest footprint
// read before; a figure that cannot be read is 0. The peak never falls and is never below a
// footprint read earlier.
ProcessMemory processMemory();

// Installed physical memory in bytes; 0 when unknown.
uint64_t physicalMemoryBytes();

int processId();

}  // namespace platform
