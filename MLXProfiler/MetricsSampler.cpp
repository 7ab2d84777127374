/*
 * Takes readings on a background thread and appends them to a list that other threads can copy at
 * any time. The running loop holds a strong reference to the sampler, so dropping the last outside
 * pointer does not end sampling; stop has to be called. stop raises a flag, waits up to a second
 * for the loop to report its end, adds a closing sample and then lets go of the thread. One mutex
 * covers the list and the two flags that start, stop and the loop share.
 */
#include "MLXProfiler/MetricsSampler.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "MLXProfiler/SystemMetrics.h"

namespace mlxprofiler {

// The constructor is private, which rules out std::make_shared. Shared ownership is required
// because start calls weak_from_this.
std::shared_ptr<MetricsSampler> MetricsSampler::make(int intervalMs, int systemMemoryIntervalMs, bool trackSystemMemory,
                                                     GPUUtilizationBackend gpuBackend, Clock clock, Source source) {
  return std::shared_ptr<MetricsSampler>(new MetricsSampler(intervalMs, systemMemoryIntervalMs, trackSystemMemory,
                                                            gpuBackend, std::move(clock), std::move(source)));
}

// Intervals below 1 ms, zero and negative ones included, are raised to 1 ms, so the loop has a
// positive wait.
MetricsSampler::MetricsSampler(int intervalMs, int systemMemoryIntervalMs, bool trackSystemMemory,
                               GPUUtilizationBackend gpuBackend, Clock clock, Source source)
    : intervalUs_(uint64_t(std::max(1, intervalMs)) * 1000),
      systemMemoryIntervalUs_(uint64_t(std::max(1, systemMemoryIntervalMs)) * 1000),
      trackSystemMemory_(trackSystemMemory),
      clock_(std::move(clock)),
      source_(std::move(source)),
      gpuReader_(gpuBackend) {}

MetricsSampler::~MetricsSampler() {
  // The thread holds the sampler while it loops, so a thread still held here has ended its
  // loop (or is this very thread, dropping the last reference).
  if (thread_.joinable()) thread_.detach();
}

MetricsSampler::Source MetricsSampler::systemSource() {
  return [](GPUUtilizationReader& gpu, bool includeSystemMemory) {
    MetricsSample s;
    const auto mlx = SystemMetrics::mlxMemory();
    s.mlxActiveBytes = mlx.activeBytes;
    s.mlxCacheBytes = mlx.cacheBytes;
    s.mlxPeakBytes = mlx.peakBytes;
    s.gpuUtilization = gpu.read();
    s.cpuTimeSeconds = SystemMetrics::processCPUTime();
    s.processFootprintBytes = SystemMetrics::processFootprint();
    if (includeSystemMemory) s.systemMemory = SystemMetrics::systemMemory();
    return s;
  };
}

void MetricsSampler::start() {
  std::lock_guard<std::mutex> guard(lock_);
  // The handle stays joinable until stop moves it out, so a second start does nothing.
  if (thread_.joinable()) return;
  stopping_ = false;
  // Set before the thread exists, so a stop that follows at once waits for the loop instead of
  // taking it as ended.
  running_ = true;
  std::weak_ptr<MetricsSampler> weak = weak_from_this();
  thread_ = std::thread([weak] { loop(weak); });
}

bool MetricsSampler::isStopping() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stopping_;
}

void MetricsSampler::loop(const std::weak_ptr<MetricsSampler>& weak) {
  // Linux names are at most 15 bytes.
  pthread_setname_np(pthread_self(), "mlxprof-sampler");
  const auto self = weak.lock();
  if (!self) return;
  using Uptime = std::chrono::steady_clock;
  // The steady clock paces the loop, while the injected clock only stamps samples and schedules
  // the system memory readings.
  auto anchor = Uptime::now();
  if (!self->isStopping()) {
    uint64_t nextSystemMemoryUs = 0;
    while (true) {
      const uint64_t now = self->clock_();
      // The due time starts at 0, so the first sample includes system memory when it is tracked.
      // With a 500 ms interval, a reading at 1000000 makes the next one due at 1500000.
      const bool withSystem = self->trackSystemMemory_ && now >= nextSystemMemoryUs;
      if (withSystem) nextSystemMemoryUs = now + self->systemMemoryIntervalUs_;
      self->appendSample(withSystem, now);
      if (self->isStopping()) break;
      const auto deadline = anchor + std::chrono::microseconds(self->intervalUs_);
      bool stopping = false;
      // Sleeping in slices of at most 50 ms lets a stop request be noticed soon, even when the
      // interval is long.
      while (Uptime::now() < deadline) {
        std::this_thread::sleep_for(
            std::min<Uptime::duration>(deadline - Uptime::now(), std::chrono::milliseconds(50)));
        if ((stopping = self->isStopping())) break;
      }
      if (stopping) break;
      // The next interval counts from the present, so a slow reading is not followed by a burst of
      // samples catching up.
      anchor = std::max(deadline, Uptime::now());
      if (self->isStopping()) break;
    }
  }
  std::lock_guard<std::mutex> guard(self->lock_);
  self->running_ = false;
}

void MetricsSampler::appendSample(bool includeSystemMemory, std::optional<uint64_t> at) {
  // The time is taken before the readings. The source then runs without the lock, so a slow
  // reading does not hold up callers of samples().
  const uint64_t timestamp = at ? *at : clock_();
  MetricsSample sample = source_(gpuReader_, includeSystemMemory);
  sample.timestampUs = timestamp;
  insert(sample);
}

void MetricsSampler::insert(const MetricsSample& sample) {
  std::lock_guard<std::mutex> guard(lock_);
  samples_.push_back(sample);
}

void MetricsSampler::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!thread_.joinable()) return;
    stopping_ = true;
  }
  const auto begun = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begun < std::chrono::seconds(1)) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!running_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The closing sample includes system memory whenever it is tracked, even if the loop would not
  // have found it due.
  appendSample(trackSystemMemory_, std::nullopt);
  std::thread ending;
  bool ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Moving the handle out leaves thread_ empty, which is what allows a later start.
    ending = std::move(thread_);
    ended = !running_;
  }
  // A thread that has not seen the request within the wait ends by itself later.
  if (ended) {
    ending.join();
  } else {
    ending.detach();
  }
}

std::vector<MetricsSample> MetricsSampler::samples() const {
  std::lock_guard<std::mutex> guard(lock_);
  return samples_;
}

std::vector<SamplingGap> MetricsSampler::gaps(double thresholdSeconds) const {
  const auto copy = samples();
  std::vector<SamplingGap> out;
  if (copy.size() < 2) return out;
  // A negative or non-numeric threshold counts as 0; an endless one finds nothing.
  if (!(thresholdSeconds >= 0)) thresholdSeconds = 0;
  // Converting a double beyond the range of uint64_t is undefined, and the limit sits just under
  // 2^64, about 1.845e19.
  if (thresholdSeconds * 1e6 >= 1.8e19) return out;
  const auto threshold = static_cast<uint64_t>(thresholdSeconds * 1'000'000);
  for (size_t i = 1; i < copy.size(); ++i) {
    const uint64_t a = copy[i - 1].timestampUs, b = copy[i].timestampUs;
    // The first test keeps the unsigned difference from wrapping when the clock went back, and
    // drops equal times when the threshold is 0. With a threshold of 0.5 s, samples at 1000000 and
    // 1600000 form a gap.
    if (b > a && b - a >= threshold) out.push_back({a, b});
  }
  return out;
}

}  // namespace mlxprofiler
