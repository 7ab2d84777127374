/*
 * Turns the machine's physical memory and, where given, a profile, model or image size into cache
 * limits in bytes. recommendedCacheLimit() is the root: it takes the share that
 * safeCachePercentage() names and returns no value on large machines, meaning unlimited. The
 * automatic profile returns that result as it is, while the resolution limit and the scaled phase
 * limits start from baseLimit(), which puts a number in place of unlimited. The code here computes
 * and reports limits but applies none.
 */
#include "Flux2Core/Configuration/MemoryConfig.h"

#include <cmath>
#include <limits>

#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr int64_t kMiB = 1 << 20;

}  // namespace

const std::vector<MemoryConfig::CacheProfile>& MemoryConfig::CacheProfile::allCases() {
  static const std::vector<CacheProfile> all = {conservative, balanced, performance, automatic};
  return all;
}

std::optional<MemoryConfig::CacheProfile> MemoryConfig::CacheProfile::fromRawValue(const std::string& raw) {
  for (auto p : allCases())
    if (p.rawValue() == raw) return p;
  return std::nullopt;
}

// These strings are what fromRawValue() matches, so automatic is read and written as "auto".
std::string MemoryConfig::CacheProfile::rawValue() const {
  switch (value_) {
    case conservative:
      return "conservative";
    case balanced:
      return "balanced";
    case performance:
      return "performance";
    case automatic:
      return "auto";
  }
  return "";
}

std::string MemoryConfig::CacheProfile::description() const {
  switch (value_) {
    case conservative:
      return "Conservative - Minimize memory (may be slower)";
    case balanced:
      return "Balanced - Good tradeoff";
    case performance:
      return "Performance - Maximize speed (uses more memory)";
    case automatic:
      return "Auto - Dynamic based on available RAM";
  }
  return "";
}

// Drops the fraction: 31.9 GiB counts as 31.
int64_t MemoryConfig::systemRAMGB(uint64_t physicalMemory) { return static_cast<int64_t>(physicalMemory >> 30); }

int64_t MemoryConfig::estimatedAvailableRAMGB(uint64_t physicalMemory) {
  // The fixed 8 meets the formula at the border, since 16 - 8 is also 8; without it smaller
  // machines would get less, down to negative values.
  if (physicalMemory < 16 * kGiB) return 8;
  return systemRAMGB(physicalMemory) - 8;
}

// Upper bounds are exclusive: exactly 24 GiB already takes 5 percent.
double MemoryConfig::safeCachePercentage(uint64_t physicalMemory) {
  if (physicalMemory < 24 * kGiB) return 0.03;
  if (physicalMemory < 48 * kGiB) return 0.05;
  if (physicalMemory < 96 * kGiB) return 0.08;
  if (physicalMemory < 192 * kGiB) return 0.12;
  return 0.15;
}

// Works on whole GiB: 32 GiB * 0.05 is about 1.6 GiB. With 8 GiB the share of 0.24 GiB is raised
// to the 256 MiB floor; with 96 GiB the share of 11.5 GiB is cut to the 8 GiB cap.
std::optional<int64_t> MemoryConfig::recommendedCacheLimit(uint64_t physicalMemory) {
  if (physicalMemory >= 128 * kGiB) return std::nullopt;
  double whole = static_cast<double>(static_cast<uint64_t>(systemRAMGB(physicalMemory)) * kGiB);
  auto limit = static_cast<int64_t>(whole * safeCachePercentage(physicalMemory));
  constexpr int64_t floor = 268435456;
  constexpr int64_t cap = 8589934592;
  if (limit <= floor) limit = floor;
  if (limit > cap) limit = cap;
  return limit;
}

std::optional<int64_t> MemoryConfig::cacheLimitForProfile(CacheProfile profile, uint64_t physicalMemory) {
  int64_t ramGB = systemRAMGB(physicalMemory);
  bool large = physicalMemory >= 64 * kGiB;
  switch (profile) {
    case CacheProfile::conservative:
      return 536870912;
    case CacheProfile::balanced:
      // Whole-number division: 48 GB gives 48 / 32 = 1 GiB here and 48 / 16 = 3 GiB for
      // performance. From 64 GiB on, the result stays at what the formula gives for 64.
      return large ? 2 * int64_t(kGiB) : (ramGB / 32) * int64_t(kGiB);
    case CacheProfile::performance:
      return large ? 4 * int64_t(kGiB) : (ramGB / 16) * int64_t(kGiB);
    case CacheProfile::automatic:
      return recommendedCacheLimit(physicalMemory);
  }
  return std::nullopt;
}

namespace {

double resolutionFactor(Flux2Model model) {
  switch (model) {
    case Flux2Model::dev:
      return 1.5;
    case Flux2Model::klein4B:
    case Flux2Model::klein4BBase:
      return 1.0;
    case Flux2Model::klein9B:
    case Flux2Model::klein9BBase:
    case Flux2Model::klein9BKV:
      return 1.2;
  }
  return 1.0;
}

// The callers multiply this figure, so they need a number even when the cache is unlimited; that
// case counts as 4 GiB.
double baseLimit(uint64_t physicalMemory) {
  auto limit = MemoryConfig::recommendedCacheLimit(physicalMemory);
  return limit ? static_cast<double>(*limit) : 4294967296.0;
}

}  // namespace

int64_t MemoryConfig::cacheLimitForResolution(int64_t width, int64_t height, Flux2Model model,
                                              uint64_t physicalMemory) {
  int64_t pixels = 0;
  // Negative sides need their own test, because two of them multiply to a positive product.
  if (width < 0 || height < 0 || __builtin_mul_overflow(width, height, &pixels))
    throw Flux2Error::invalidConfiguration("image size " + std::to_string(width) + "x" + std::to_string(height) +
                                           " is out of range");
  // 262144 is 512 * 512, so the root compares side lengths, not areas: 1024x1024 gives 2, and
  // images below 512x512 stay at 1. For klein4B on 32 GiB the limit is then 1.6 * 2 * 1.0 = 3.2
  // GiB.
  double scale = std::sqrt(static_cast<double>(pixels) / 262144.0);
  if (scale < 1.0) scale = 1.0;
  double value = baseLimit(physicalMemory) * scale * resolutionFactor(model);
  // Physical memory with its low 30 bits cleared, minus 8 GiB (may be negative on tiny machines).
  int64_t ceiling = static_cast<int64_t>(physicalMemory & ~(kGiB - 1)) - 8 * int64_t(kGiB);
  // Converting a double of 2^63 or more to int64_t is undefined, hence the clamp before the cast.
  int64_t v = value >= 9.2233720368547758e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(value);
  int64_t limit = v < ceiling ? v : ceiling;
  // Below 8 GiB of memory the ceiling is negative; a cache limit cannot be.
  return limit < 0 ? 0 : limit;
}

MemoryConfig::PhaseLimits MemoryConfig::PhaseLimits::forModel(Flux2Model model, CacheProfile profile,
                                                              uint64_t physicalMemory) {
  bool base = model == Flux2Model::klein4BBase || model == Flux2Model::klein9BBase || model == Flux2Model::klein9BKV;
  // For the variants flagged above, klein9BKV among them, the requested profile is ignored and the
  // scaled figures are used.
  if (profile == CacheProfile::automatic || base) {
    // klein4B with automatic on 32 GiB starts from 1.6 GiB and gets about 0.4, 0.96 and 0.48 GiB.
    double b = baseLimit(physicalMemory);
    double t, d, v;
    switch (model) {
      case Flux2Model::dev:
        t = 0.4, d = 1.0, v = 0.5;
        break;
      case Flux2Model::klein4B:
      case Flux2Model::klein4BBase:
        t = 0.25, d = 0.6, v = 0.3;
        break;
      default:
        t = 0.3, d = 0.8, v = 0.4;
        break;
    }
    return {static_cast<int64_t>(b * t), static_cast<int64_t>(b * d), static_cast<int64_t>(b * v)};
  }
  const int64_t G = int64_t(kGiB);
  const int64_t M = kMiB;
  int64_t t = 0, d = 0;
  switch (model) {
    case Flux2Model::dev:
    case Flux2Model::klein9B:
      switch (profile) {
        case CacheProfile::conservative:
          t = 512 * M, d = G;
          break;
        case CacheProfile::balanced:
          t = G, d = 2 * G;
          break;
        // Stands for performance, as automatic has already returned above.
        default:
          t = 2 * G, d = model == Flux2Model::dev ? 4 * G : 3 * G;
          break;
      }
      break;
    default:  // klein4B
      switch (profile) {
        case CacheProfile::conservative:
          t = 256 * M, d = 512 * M;
          break;
        case CacheProfile::balanced:
          t = 512 * M, d = G;
          break;
        default:
          t = G, d = 2 * G;
          break;
      }
      break;
  }
  // The third limit repeats the first: dev with performance gives 2, 4 and 2 GiB.
  return {t, d, t};
}

std::string MemoryConfig::configurationSummary(uint64_t physicalMemory) {
  auto limit = recommendedCacheLimit(physicalMemory);
  // The limit is rounded down to whole MiB, so 1.6 GiB prints as 1638 MB.
  return "Memory Configuration:\n  System RAM: " + std::to_string(systemRAMGB(physicalMemory)) +
         " GB\n  Safe cache %: " + std::to_string(static_cast<int64_t>(safeCachePercentage(physicalMemory) * 100)) +
         "%\n  Recommended cache: " + (limit ? std::to_string(*limit / kMiB) + " MB" : std::string("unlimited"));
}

void MemoryConfig::logMemoryState(const std::string& context, uint64_t physicalMemory) {
  auto limit = recommendedCacheLimit(physicalMemory);
  std::string prefix = context.empty() ? "" : "[" + context + "] ";
  Flux2Debug::info(prefix + "System: " + std::to_string(systemRAMGB(physicalMemory)) + " GB RAM, recommended cache: " +
                   (limit ? std::to_string(*limit / kMiB) + " MB" : std::string("unlimited")));
}

}  // namespace flux2
