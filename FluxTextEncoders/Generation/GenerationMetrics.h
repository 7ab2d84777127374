#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MLXProfiler/MLXProfiler.h"
#include "Tensor/Memory.h"

namespace fluxtext {

// The profiler's text-generation timings with the array library's memory counters and the
// process footprint, in readable form.
struct GenerationMetrics {
  double tokenizationTime = 0;  // seconds
  double prefillTime = 0;
  double generationTime = 0;
  double totalTime = 0;  // the three above (decoding time not added)
  int64_t promptTokens = 0;
  int64_t generatedTokens = 0;
  double prefillTokensPerSecond = 0;
  double generationTokensPerSecond = 0;
  double mlxActiveMemoryMB = 0;
  double mlxCacheMemoryMB = 0;
  double mlxPeakMemoryMB = 0;
  double processFootprintMB = 0;

  // The boxed report.
  std::string summary() const;
  // "Prefill: … tok/s (… tok) | Gen: … | MLX: …MB active, …MB peak | Proc: …MB"
  std::string compactSummary() const;
};

struct MemoryDelta {
  int64_t mlxActiveDelta = 0;  // bytes, later minus earlier
  int64_t mlxCacheDelta = 0;
  int64_t mlxPeakDelta = 0;
  int64_t processFootprintDelta = 0;
  double duration = 0;  // seconds

  // "MLX: +NMB active" (whole MiB, truncated toward zero; a negative number brings its sign).
  std::string text() const;
};

struct MemorySnapshot {
  int64_t mlxActive = 0;  // bytes
  int64_t mlxCache = 0;
  int64_t mlxPeak = 0;
  int64_t processFootprint = 0;
  std::chrono::system_clock::time_point timestamp;

  int64_t mlxTotal() const { return mlxActive + mlxCache; }
  static MemorySnapshot current();
  MemoryDelta delta(const MemorySnapshot& later) const;
  // "MLX Active: NMB | Cache: NMB | Peak: NMB"
  std::string text() const;
};

struct ProfiledStep {
  std::string name;
  MemorySnapshot startMemory;
  MemorySnapshot endMemory;
  double duration = 0;

  MemoryDelta delta() const { return startMemory.delta(endMemory); }
  // "[name] %.3fs"
  std::string text() const;
};

struct ProfileSummary {
  tensor::memory::DeviceInfo deviceInfo;
  MemorySnapshot initialSnapshot;
  MemorySnapshot finalSnapshot;
  std::vector<ProfiledStep> steps;

  double totalDuration() const;
  int64_t totalMemoryGrowth() const { return finalSnapshot.mlxActive - initialSnapshot.mlxActive; }
  int64_t peakMemoryUsed() const { return finalSnapshot.mlxPeak; }
  std::string text() const;
};

// The profiler's last text-generation figures with the memory counters read now.
GenerationMetrics getMetrics(const mlxprofiler::MLXProfiler& profiler);
// One snapshot as both ends, no steps.
ProfileSummary summary(const mlxprofiler::MLXProfiler& profiler);

// Runs `body` with the profiler switched on (its figures reset) when `enabled`, returning the
// body's value and, when enabled, the figures. A profiler that was off before is switched off
// again after a normal return.
template <typename Body>
auto withProfiling(bool enabled, Body&& body) -> std::pair<decltype(body()), std::optional<GenerationMetrics>> {
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  const bool wasEnabled = profiler.isEnabled();
  std::optional<GenerationMetrics> metrics;
  if (enabled) profiler.enable();
  auto result = body();
  if (enabled) metrics = getMetrics(profiler);
  if (!wasEnabled) profiler.disable();
  return {std::move(result), metrics};
}

}  // namespace fluxtext
