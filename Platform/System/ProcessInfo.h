#pragma once

#include <cstdint>

namespace platform {

// The process's resident memory now and its lifetime high-water mark, in bytes.
struct ProcessMemory {
  uint64_t footprint = 0;
  uint64_t peak = 0;
};

// VmRSS and VmHWM of /proc/self/status; a figure that cannot be read is 0.
ProcessMemory processMemory();

// Installed physical memory in bytes; 0 when unknown.
uint64_t physicalMemoryBytes();

int processId();

}  // namespace platform
