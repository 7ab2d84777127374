#pragma once
// The allocator's own figures, in bytes, and the buffer cache limits.
#include <cstddef>
#include <new>
#include <string>

namespace tensor::memory {

// Memory the system would not give: what() says what could not be had and how much the arrays
// held then ("could not allocate 1.50 GB; arrays hold 620.0 MB").
class OutOfMemory : public std::bad_alloc {
 public:
  OutOfMemory(size_t requested, size_t held);
  // `what` names what could not be had ("room to build a oneDNN primitive").
  OutOfMemory(const std::string& what, size_t held);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Whether the address space has room to spare (128 MiB) beyond what is mapped; false only under
// an address-space limit that is nearly reached. The library maps no large block and builds no
// oneDNN primitive without it, so that memory runs out where it is asked for, with an exception,
// and not inside the OpenMP runtime or oneDNN, which end the process when a small allocation of
// theirs fails.
bool hasSpareRoom();
// The same, once the buffer cache has been given back to the system when that makes the room.
bool findSpareRoom();

// Gives back what the library keeps for reuse after a request: the buffer cache, the oneDNN
// primitives made for the shapes of products and convolutions, and the C library allocator's
// free memory. The engines call it when a request
// could not get its memory, so that the next request that fits finds the room.
void releaseCaches();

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
