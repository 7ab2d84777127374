#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/Configuration/Flux2Model.h"
#include "Platform/System/ProcessInfo.h"

namespace flux2 {

// Buffer-cache policy by machine memory. Every figure is derived from the physical memory in
// bytes, which defaults to the machine's and may be passed in (tests, other machines).
struct MemoryConfig {
  class CacheProfile {
   public:
    enum Value { conservative, balanced, performance, automatic };

    constexpr CacheProfile(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }

    static const std::vector<CacheProfile>& allCases();
    // "conservative", "balanced", "performance", "auto"; exact match.
    static std::optional<CacheProfile> fromRawValue(const std::string& raw);
    std::string rawValue() const;
    std::string description() const;

   private:
    Value value_;
  };

  // Cache limits in bytes for the three generation phases.
  struct PhaseLimits {
    int64_t textEncoding;
    int64_t denoising;
    int64_t vaeDecoding;

    static PhaseLimits forModel(Flux2Model model, CacheProfile profile,
                                uint64_t physicalMemory = platform::physicalMemoryBytes());

    bool operator==(const PhaseLimits&) const = default;
  };

  static int64_t systemRAMGB(uint64_t physicalMemory = platform::physicalMemoryBytes());
  static int64_t estimatedAvailableRAMGB(uint64_t physicalMemory = platform::physicalMemoryBytes());
  static double safeCachePercentage(uint64_t physicalMemory = platform::physicalMemoryBytes());

  // Absent: no limit.
  static std::optional<int64_t> recommendedCacheLimit(uint64_t physicalMemory = platform::physicalMemoryBytes());
  static std::optional<int64_t> cacheLimitForProfile(CacheProfile profile,
                                                     uint64_t physicalMemory = platform::physicalMemoryBytes());
  // Throws Flux2Error::invalidConfiguration when width x height does not fit in 64 bits or a
  // side is negative. Never below 0 (machines under 8 GiB).
  static int64_t cacheLimitForResolution(int64_t width, int64_t height, Flux2Model model,
                                         uint64_t physicalMemory = platform::physicalMemoryBytes());

  static std::string configurationSummary(uint64_t physicalMemory = platform::physicalMemoryBytes());

  // The actions below set or read the array library's buffer cache and log one info line.
  static void applyCacheLimit(int64_t bytes);
  static void applyCacheLimit(CacheProfile profile, uint64_t physicalMemory = platform::physicalMemoryBytes());
  static void applyDynamicCacheLimit(uint64_t physicalMemory = platform::physicalMemoryBytes());
  static void logMemoryState(const std::string& context = "",
                             uint64_t physicalMemory = platform::physicalMemoryBytes());
  static void clearCache();
};

}  // namespace flux2
