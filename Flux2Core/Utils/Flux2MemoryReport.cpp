// The parts of the memory manager that read or empty the array library's buffers.
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2MemoryManager.h"
#include "Tensor/Memory.h"

namespace flux2 {

std::string Flux2MemoryManager::memorySummary(uint64_t physicalMemory) const {
  const size_t MB = 1048576;
  std::string text =
      "Memory Usage:\n  Metal GPU \u2014 active: " + std::to_string(tensor::memory::activeMemory() / MB) +
      " MB, peak: " + std::to_string(tensor::memory::peakMemory() / MB) +
      " MB, cache: " + std::to_string(tensor::memory::cacheMemory() / MB) + " MB\n";
  uint64_t resident = platform::processMemory().footprint;
  std::string ram = std::to_string(physicalMemory >> 30);
  if (resident > 0)
    text += "  Process Resident: " + std::to_string(resident >> 20) + " MB | System RAM: " + ram + " GB";
  else
    text += "  Process info unavailable | System RAM: " + ram + " GB";
  return text;
}

void Flux2MemoryManager::logMemoryState() const { Flux2Debug::log(memorySummary(), Flux2Debug::Level::info); }

void Flux2MemoryManager::clearCache() const {
  tensor::memory::clearCache();
  Flux2Debug::info("GPU cache cleared");
}

void Flux2MemoryManager::fullCleanup() const {
  tensor::memory::clearCache();
  Flux2Debug::info("GPU cache cleared");
  // No autorelease pools on this platform; the step stays in its place in the order.
  Flux2Debug::info("Full memory cleanup performed");
}

}  // namespace flux2
