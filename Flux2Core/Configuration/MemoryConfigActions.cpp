// The memory policy's actions on the array library's buffer cache.
#include "Flux2Core/Configuration/MemoryConfig.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Memory.h"

namespace flux2 {

namespace {

// Whole mebibytes, truncated: 1572864 bytes prints as 1.
std::string megabytes(int64_t bytes) { return std::to_string(bytes / 1048576); }

}  // namespace

void MemoryConfig::applyCacheLimit(int64_t bytes) {
  // A negative size is clamped to 0 first, because casting it to size_t would turn it into a huge
  // limit.
  tensor::memory::setCacheLimit(static_cast<size_t>(bytes < 0 ? 0 : bytes));
  Flux2Debug::info("GPU cache limit: " + megabytes(bytes) + " MB");
}

void MemoryConfig::applyCacheLimit(CacheProfile profile, uint64_t physicalMemory) {
  auto limit = cacheLimitForProfile(profile, physicalMemory);
  if (!limit) {
    Flux2Debug::info("GPU cache: unlimited (" + profile.rawValue() + " profile)");
    return;
  }
  tensor::memory::setCacheLimit(static_cast<size_t>(*limit));
  Flux2Debug::info("GPU cache limit: " + megabytes(*limit) + " MB (" + profile.rawValue() + " profile)");
}

// The limit and the RAM figure in the log both come from the same physicalMemory argument, so they
// agree when a caller passes another machine's size.
void MemoryConfig::applyDynamicCacheLimit(uint64_t physicalMemory) {
  auto limit = recommendedCacheLimit(physicalMemory);
  std::string ram = std::to_string(systemRAMGB(physicalMemory));
  if (!limit) {
    Flux2Debug::info("GPU cache: unlimited (" + ram + " GB RAM)");
    return;
  }
  tensor::memory::setCacheLimit(static_cast<size_t>(*limit));
  Flux2Debug::info("GPU cache limit: " + megabytes(*limit) + " MB (dynamic, " + ram + " GB RAM)");
}

// A plain pass-through to the array library; unlike the actions above, it logs nothing.
void MemoryConfig::clearCache() { tensor::memory::clearCache(); }

}  // namespace flux2
