// The allocator: size-classed blocks with a cache of freed blocks for reuse, and its counters.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Tensor/Anatomy.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Core/Buffer.h"
#include "Tensor/Memory.h"

namespace tensor::detail {

namespace {

// Large blocks come straight from mmap with transparent huge pages requested: first touches of
// fresh memory are far cheaper in 2 MiB pages, and the block goes back to the system on release.
constexpr size_t kLargeBlock = size_t(1) << 21;

void* systemAlloc(size_t capacity) {
  if (capacity < kLargeBlock) return std::aligned_alloc(64, capacity);
  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // A block that leaves no spare room is refused like one that did not fit (see hasSpareRoom).
  if (!memory::hasSpareRoom()) {
    munmap(p, capacity);
    return nullptr;
  }
  madvise(p, capacity, MADV_HUGEPAGE);
  return p;
}

void systemFree(void* p, size_t capacity) {
  if (capacity < kLargeBlock)
    std::free(p);
  else
    munmap(p, capacity);
}

struct Allocator {
  std::mutex mutex;
  std::multimap<size_t, void*> cache;  // capacity -> free block
  size_t active = 0;
  size_t peak = 0;
  size_t allocations = 0;
  size_t cached = 0;
  size_t cacheLimit = 0;
  size_t memoryLimit = 0;
  size_t wiredLimit = 0;

  Allocator() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    const size_t physical = pages > 0 && pageSize > 0 ? size_t(pages) * size_t(pageSize) : (size_t(16) << 30);
    cacheLimit = physical / 4;
    memoryLimit = physical / 10 * 9;
  }

  static size_t sizeClass(size_t bytes) {
    if (bytes <= 4096) return std::max<size_t>(64, (bytes + 63) / 64 * 64);
    if (bytes <= (size_t(1) << 20)) return (bytes + 4095) / 4096 * 4096;
    // Large blocks: round to 1/16 of the next power of two so near sizes share a class.
    size_t p = 1;
    while (p < bytes) p <<= 1;
    const size_t step = std::max<size_t>(p / 16, 4096);
    return (bytes + step - 1) / step * step;
  }

  // Frees cached blocks, smallest class first, until the cache is within `limit`.
  void trimLocked(size_t limit) {
    auto it = cache.begin();
    while (cached > limit && it != cache.end()) {
      cached -= it->first;
      systemFree(it->second, it->first);
      it = cache.erase(it);
    }
  }
};

Allocator& allocator() {
  static Allocator* a = new Allocator();  // never destroyed: buffers may outlive static destructors
  return *a;
}

}  // namespace

Buffer::~Buffer() {
  if (owner || !ptr) return;
  Allocator& a = allocator();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.active -= capacity;
  if (capacity <= a.cacheLimit) {
    a.cache.emplace(capacity, ptr);
    a.cached += capacity;
    a.trimLocked(a.cacheLimit);
  } else {
    systemFree(ptr, capacity);
  }
}

std::shared_ptr<Buffer> allocate(size_t bytes) {
  const anatomy::detail::Timer timed(anatomy::detail::Time::Allocation);
  if (anatomy::recording()) anatomy::detail::add(anatomy::detail::Count::Allocations);
  Allocator& a = allocator();
  const size_t capacity = Allocator::sizeClass(std::max<size_t>(bytes, 1));
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.cache.find(capacity);
    if (it != a.cache.end()) {
      p = it->second;
      a.cache.erase(it);
      a.cached -= capacity;
    }
    a.active += capacity;
    a.peak = std::max(a.peak, a.active);
    ++a.allocations;
  }
  if (!p) {
    p = systemAlloc(capacity);
    if (!p) {
      // Give the cache back to the system and try once more before failing.
      {
        std::lock_guard<std::mutex> lock(a.mutex);
        a.trimLocked(0);
      }
      p = systemAlloc(capacity);
      if (!p) {
        std::lock_guard<std::mutex> lock(a.mutex);
        a.active -= capacity;
        --a.allocations;
        throw memory::OutOfMemory(capacity, a.active);
      }
    }
  }
  auto b = std::make_shared<Buffer>();
  b->ptr = p;
  b->size = bytes;
  b->capacity = capacity;
  return b;
}

std::shared_ptr<Buffer> wrapExternal(const void* data, size_t bytes, std::shared_ptr<const void> owner) {
  auto b = std::make_shared<Buffer>();
  b->ptr = const_cast<void*>(data);
  b->size = bytes;
  b->capacity = bytes;
  b->owner = owner ? std::move(owner) : std::shared_ptr<const void>(data, [](const void*) {});
  return b;
}

}  // namespace tensor::detail

namespace tensor::memory {

using detail::allocator;

namespace {

std::string sizeText(size_t bytes) {
  char text[32];
  if (bytes >= 1000000000)
    std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(bytes) / 1e9);
  else if (bytes >= 1000000)
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  else
    std::snprintf(text, sizeof text, "%zu bytes", bytes);
  return text;
}

}  // namespace

bool hasSpareRoom() {
  constexpr size_t kSpareRoom = size_t(128) << 20;
  // One probe at a time: threads probing together would each count the others' probes as used.
  static std::mutex probing;
  std::lock_guard<std::mutex> hold(probing);
  void* probe = mmap(nullptr, kSpareRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, kSpareRoom);
  return true;
}

bool findSpareRoom() {
  if (hasSpareRoom()) return true;
  clearCache();
  return hasSpareRoom();
}

void releaseCaches() {
  clearCache();
  backend::releasePlans();
  // The C library's allocator keeps freed memory too; the end of its main heap goes back.
  malloc_trim(0);
}

OutOfMemory::OutOfMemory(size_t requested, size_t held)
    : OutOfMemory("could not allocate " + sizeText(requested), held) {}
OutOfMemory::OutOfMemory(const std::string& what, size_t held) : text_(what + "; arrays hold " + sizeText(held)) {}

size_t activeMemory() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().active;
}
size_t peakMemory() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().peak;
}
void resetPeakMemory() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  allocator().peak = allocator().active;
}
size_t allocationCount() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().allocations;
}
size_t cacheMemory() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().cached;
}
size_t cacheLimit() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().cacheLimit;
}
size_t setCacheLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  const size_t previous = allocator().cacheLimit;
  allocator().cacheLimit = limit;
  allocator().trimLocked(limit);
  return previous;
}
size_t memoryLimit() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().memoryLimit;
}
size_t setMemoryLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  const size_t previous = allocator().memoryLimit;
  allocator().memoryLimit = limit;
  return previous;
}
size_t wiredLimit() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  return allocator().wiredLimit;
}
size_t setWiredLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  const size_t previous = allocator().wiredLimit;
  allocator().wiredLimit = limit;
  return previous;
}
void clearCache() {
  std::lock_guard<std::mutex> lock(allocator().mutex);
  allocator().trimLocked(0);
}

DeviceInfo deviceInfo() {
  DeviceInfo info;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) info.memorySize = static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
  info.maxRecommendedWorkingSetSize = info.memorySize / 4 * 3;
  info.cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  info.architecture = std::string("x86_64 ") + backend::isaName();
  return info;
}

}  // namespace tensor::memory
