#include "Platform/System/ProcessInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// Reads "Name:   1234 kB" into bytes; returns false when the line is not that field.
bool readKilobytes(const char* line, const char* name, uint64_t& bytes) {
  const size_t nameLength = std::strlen(name);
  if (std::strncmp(line, name, nameLength) != 0 || line[nameLength] != ':') return false;
  char* end = nullptr;
  const unsigned long long kilobytes = std::strtoull(line + nameLength + 1, &end, 10);
  if (end == line + nameLength + 1) return true;  // the field is there but holds no number: keep 0
  bytes = static_cast<uint64_t>(kilobytes) * 1024;
  return true;
}

}  // namespace

ProcessMemory processMemory() {
  ProcessMemory memory;
  // Read into the stack with plain descriptor calls: this runs every 50 ms during a generation, on
  // a thread that allocates nothing (a first allocation would give it an arena of its own, 64 MiB
  // of address space, in the middle of a request that may be short of it).
  const int file = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (file < 0) return memory;
  char text[8192];
  size_t size = 0;
  for (ssize_t n; size + 1 < sizeof text && (n = ::read(file, text + size, sizeof text - 1 - size)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    size += static_cast<size_t>(n);
  }
  ::close(file);
  text[size] = '\0';
  for (char* line = text; line < text + size;) {
    char* end = std::strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    if (!readKilobytes(line, "VmRSS", memory.footprint)) readKilobytes(line, "VmHWM", memory.peak);
    if (end == nullptr) break;
    line = end + 1;
  }
  // The kernel's high-water mark is kept from approximate counters and brought up to date only at
  // some points, so a footprint read earlier can lie above a later VmHWM. The peak is the highest
  // of the mark and every footprint this process has read, so that no reported footprint, a
  // phase's peak among them, is ever above a peak reported after it.
  static std::atomic<uint64_t> highest{0};
  uint64_t seen = highest.load(std::memory_order_relaxed);
  const uint64_t now = std::max(memory.footprint, memory.peak);
  while (seen < now && !highest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  memory.peak = std::max(seen, now);
  return memory;
}

uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

int processId() { return static_cast<int>(getpid()); }

}  // namespace platform
