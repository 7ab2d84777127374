#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MLXProfiler/GPUUtilization.h"
#include "MLXProfiler/SystemMemorySnapshot.h"
#include "MLXProfiler/TimeWeightedStatistics.h"

namespace mlxprofiler {

struct MetricsSample {
  uint64_t timestampUs = 0;  // on the sampler's clock
  int64_t gpuUtilization = 0;
  double cpuTimeSeconds = 0;  // process CPU time so far
  int64_t mlxActiveBytes = 0;
  int64_t mlxCacheBytes = 0;
  int64_t mlxPeakBytes = 0;
  int64_t processFootprintBytes = 0;
  std::optional<SystemMemorySnapshot> systemMemory;

  double mlxActiveMB() const { return double(mlxActiveBytes) / 1048576.0; }
  double mlxCacheMB() const { return double(mlxCacheBytes) / 1048576.0; }
  double mlxPeakMB() const { return double(mlxPeakBytes) / 1048576.0; }
  double processFootprintMB() const { return double(processFootprintBytes) / 1048576.0; }
};

// A stretch between two consecutive samples at least as long as a threshold.
struct SamplingGap {
  uint64_t startUs = 0;
  uint64_t endUs = 0;
  double durationSeconds() const { return double(endUs - startUs) / 1'000'000; }
  bool operator==(const SamplingGap&) const = default;
};

// Samples the process on a thread of its own at a fixed interval: GPU utilisation, CPU time,
// the array library's memory counters, the footprint and, less often, the machine's memory.
class MetricsSampler : public std::enable_shared_from_this<MetricsSampler> {
 public:
  using Clock = std::function<uint64_t()>;  // microseconds; called from any thread
  // Takes the readings of one sample but its timestamp (the default reads the running system).
  using Source = std::function<MetricsSample(GPUUtilizationReader& gpu, bool includeSystemMemory)>;

  static std::shared_ptr<MetricsSampler> make(int intervalMs, int systemMemoryIntervalMs, bool trackSystemMemory,
                                              GPUUtilizationBackend gpuBackend, Clock clock,
                                              Source source = systemSource());
  ~MetricsSampler();

  // Starts the thread unless one is held.
  void start();
  // Ends sampling and appends one final sample; nothing without a thread.
  void stop();

  std::vector<MetricsSample> samples() const;
  // Appends a sample that was taken elsewhere, in the order given.
  void insert(const MetricsSample& sample);
  std::vector<SamplingGap> gaps(double thresholdSeconds) const;

  GPUUtilizationBackend gpuBackend() const { return gpuReader_.backend(); }
  const std::optional<std::string>& gpuBackendFallbackReason() const { return gpuReader_.fallbackReason(); }
  // A residency reading covers the time since the one before; a driver figure is a point.
  SampleCoverage gpuCoverage() const {
    return gpuBackend() == GPUUtilizationBackend::ioReportResidency ? SampleCoverage::trailing
                                                                    : SampleCoverage::midpoint;
  }
  uint64_t intervalUs() const { return intervalUs_; }
  uint64_t systemMemoryIntervalUs() const { return systemMemoryIntervalUs_; }

  static Source systemSource();

 private:
  MetricsSampler(int intervalMs, int systemMemoryIntervalMs, bool trackSystemMemory, GPUUtilizationBackend gpuBackend,
                 Clock clock, Source source);
  static void loop(const std::weak_ptr<MetricsSampler>& weak);
  void appendSample(bool includeSystemMemory, std::optional<uint64_t> at);
  bool isStopping() const;

  const uint64_t intervalUs_;
  const uint64_t systemMemoryIntervalUs_;
  const bool trackSystemMemory_;
  const Clock clock_;
  const Source source_;
  GPUUtilizationReader gpuReader_;

  mutable std::mutex lock_;
  std::vector<MetricsSample> samples_;
  std::thread thread_;
  bool stopping_ = false;
  bool running_ = false;
};

}  // namespace mlxprofiler
