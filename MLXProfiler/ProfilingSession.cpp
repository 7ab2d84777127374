/*
 * Keeps the log of one profiling run in memory. The constructor reads the clock once to fix the
 * session's zero, and every later clock reading becomes an offset from it, so events, timeline
 * entries and sampler readings share one time scale. Methods that need the clock or a memory
 * reading take it before locking lock_, then append under the lock, which keeps slow system
 * queries from holding up other recording threads. The getters hand out copies, and sampler
 * readings join the memory timeline only when it is asked for. Calling finish ends background work
 * but leaves the recorded data readable.
 */
#include "MLXProfiler/ProfilingSession.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "MLXProfiler/RunEnvironment.h"
#include "MLXProfiler/SystemMetrics.h"
#include "Tensor/Memory.h"

namespace mlxprofiler {

namespace {

constexpr double mebibyte = 1048576.0;

// Wall time can jump when the system clock is adjusted, so differences of two readings go through
// microsecondsBetween, which clamps a backward jump to 0 instead of wrapping to a huge unsigned
// value.
int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A clock set back gives 0.
uint64_t microsecondsBetween(int64_t start, int64_t now) { return now > start ? uint64_t(now - start) : 0; }

// Draws 32 random hex digits and puts a dash before digits 8, 12, 16 and 20, giving the 8-4-4-4-12
// grouping.
std::string newUUID() {
  std::random_device device;
  std::uniform_int_distribution<int> nibble(0, 15);
  static const char* digits = "0123456789ABCDEF";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    int n = nibble(device);
    if (i == 12) n = 4;            // version 4
    // Keeps the two low random bits and sets the top one, so the digit is 8, 9, A or B: a drawn 6
    // gives 6 & 3 = 2, then 8 | 2 = 10, written as A.
    if (i == 16) n = 8 | (n & 3);  // RFC 4122 variant
    id += digits[n];
  }
  return id;
}

// Bytes are divided as doubles, so fractions of a MiB survive: 1572864 bytes become 1.5.
MemoryTimelineEntry entryFrom(uint64_t ts, const std::string& context, const RawSnapshot& s) {
  return MemoryTimelineEntry::make(ts, context, double(s.mlxActiveBytes) / mebibyte, double(s.mlxCacheBytes) / mebibyte,
                                   double(s.mlxPeakBytes) / mebibyte, double(s.processFootprintBytes) / mebibyte,
                                   s.cpuTimeSeconds, s.gpuUtilization, s.systemMemory);
}

}  // namespace

SessionSources SessionSources::system() {
  SessionSources s;
  s.clock = wallClock;
  // Both flags skip a query altogether. A skipped GPU reading stays at 0, and skipped system
  // memory stays absent, which later readers can tell apart from a real reading.
  s.snapshot = [](bool includeSystemMemory, bool includeGpu) {
    RawSnapshot r;
    const auto mlx = SystemMetrics::mlxMemory();
    r.mlxActiveBytes = mlx.activeBytes;
    r.mlxCacheBytes = mlx.cacheBytes;
    r.mlxPeakBytes = mlx.peakBytes;
    r.processFootprintBytes = SystemMetrics::processFootprint();
    r.cpuTimeSeconds = SystemMetrics::processCPUTime();
    if (includeGpu) r.gpuUtilization = SystemMetrics::gpuUtilization();
    if (includeSystemMemory) r.systemMemory = SystemMetrics::systemMemory();
    return r;
  };
  const auto device = tensor::memory::deviceInfo();
  s.deviceArchitecture = device.architecture;
  // Shifting by 30 divides by 1 GiB and drops the remainder: 17179869184 bytes give 16.
  s.systemRAMGB = static_cast<int64_t>(device.memorySize >> 30);
  s.powerSource = [] { return RunEnvironment::powerSource(); };
  s.powerManagementSettings = [] { return RunEnvironment::powerManagementSettings(); };
  s.holdIdleSleep = [](const std::string& reason) { return std::make_shared<IdleSleepAssertion>(reason); };
  s.sampleSource = MetricsSampler::systemSource();
  return s;
}

std::shared_ptr<ProfilingSession> ProfilingSession::make(const ProfilingConfig& config, const std::string& subsystem,
                                                         SessionSources sources) {
  // The constructor is private, so std::make_shared could not reach it; the pointer is built here
  // from a plain new.
  return std::shared_ptr<ProfilingSession>(new ProfilingSession(config, subsystem, std::move(sources)));
}

ProfilingSession::ProfilingSession(const ProfilingConfig& config, const std::string& subsystem, SessionSources sources)
    : sources_(std::move(sources)), config_(config) {
  // The id must exist before the idle-sleep hold is taken, because its reason text contains it.
  sessionId_ = newUUID();
  // The clock source is called without a check and must be set, unlike the power and idle-sleep
  // sources, which may be empty.
  sessionStartTime_ = sources_.clock();
  startTime_ = double(sessionStartTime_) / 1'000'000;
  deviceArchitecture_ = sources_.deviceArchitecture;
  systemRAMGB_ = sources_.systemRAMGB;
  signpostSubsystem_ = subsystem;
  if (config_.recordPowerManagement) {
    if (sources_.powerSource) powerSource_ = sources_.powerSource();
    if (sources_.powerManagementSettings) powerManagementSettings_ = sources_.powerManagementSettings();
  }
  if (config_.enableSampling && config_.trackMemory) {
    // The sampler's clock holds the session's zero, not the session.
    const auto clock = sources_.clock;
    const int64_t zero = sessionStartTime_;
    // Sampler timestamps count from the same zero as recorded events, which is what lets
    // getMemoryTimeline sort the two together.
    sampler_ = MetricsSampler::make(
        config_.samplingIntervalMs, config_.systemMemorySamplingIntervalMs, config_.trackSystemMemory,
        config_.gpuBackend, [clock, zero] { return microsecondsBetween(zero, clock()); },
        sources_.sampleSource ? sources_.sampleSource : MetricsSampler::systemSource());
    if (sources_.startSampler) sampler_->start();
  }
  if (config_.preventIdleSleep && sources_.holdIdleSleep) {
    sleepAssertion_ = sources_.holdIdleSleep("MLXProfiler session " + sessionId_);
  }
}

ProfilingSession::~ProfilingSession() { finish(); }

// The flag is tested and set under the lock, so of several callers, the destructor included, just
// one does the shutdown. Stopping the sampler and releasing the hold happen after unlocking, so
// recording threads need not wait for them. A second caller returns at once, possibly before the
// first has completed the shutdown.
void ProfilingSession::finish() {
  std::shared_ptr<IdleSleepAssertion> hold;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (finished_) return;
    finished_ = true;
    hold = std::move(sleepAssertion_);
  }
  if (sampler_) sampler_->stop();
  if (hold) hold->release();
}

uint64_t ProfilingSession::nowUs() const { return microsecondsBetween(sessionStartTime_, sources_.clock()); }

RawSnapshot ProfilingSession::takeSnapshot() const { return sources_.snapshot(config_.trackSystemMemory, true); }

void ProfilingSession::appendTimeline(uint64_t ts, const std::string& context, const RawSnapshot& snapshot) {
  memoryTimeline_.push_back(entryFrom(ts, context, snapshot));
}

namespace {

void putMemory(ProfilingEvent& e, const RawSnapshot& s) {
  e.mlxActiveBytes = s.mlxActiveBytes;
  e.mlxCacheBytes = s.mlxCacheBytes;
  e.mlxPeakBytes = s.mlxPeakBytes;
  e.processFootprintBytes = s.processFootprintBytes;
}

}  // namespace

// This platform has no signpost facility; phases are seen in the event log only.
void ProfilingSession::beginPhase(const std::string& name, ProfilingCategory category) {
  // The time is taken before the snapshot, so the cost of reading memory falls after the begin
  // mark. The event and its timeline entry carry this same timestamp.
  const uint64_t now = nowUs();
  std::optional<RawSnapshot> snapshot;
  if (config_.snapshotAtPhaseBoundaries) snapshot = takeSnapshot();
  auto event = ProfilingEvent::make(name, category, ProfilingPhase::begin, now);
  if (snapshot) putMemory(event, *snapshot);
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(std::move(event));
  if (snapshot) appendTimeline(now, "begin:" + name, *snapshot);
}

void ProfilingSession::endPhase(const std::string& name, ProfilingCategory category) {
  // Taken ahead of the snapshot, so the time spent reading memory at the end is not counted into
  // the phase.
  const uint64_t now = nowUs();
  std::optional<RawSnapshot> snapshot;
  if (config_.snapshotAtPhaseBoundaries) snapshot = takeSnapshot();
  auto event = ProfilingEvent::make(name, category, ProfilingPhase::end, now);
  if (snapshot) putMemory(event, *snapshot);
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(std::move(event));
  if (snapshot) appendTimeline(now, "end:" + name, *snapshot);
}

void ProfilingSession::recordStep(int64_t index, int64_t total, uint64_t durationUs, ProfilingCategory category) {
  const uint64_t now = nowUs();
  RawSnapshot reading = sources_.snapshot(false, false);
  // A scripted source may ignore the two flags, so both values are cleared here; step entries thus
  // never carry GPU or system memory figures.
  reading.gpuUtilization = 0;
  reading.systemMemory.reset();
  const std::string label = std::to_string(index) + "/" + std::to_string(total);
  // The call comes at the end of the step, so its start is worked back: at now = 5000 with a
  // duration of 1200 it starts at 3800. A duration longer than the session so far starts at 0 and
  // is kept at full length.
  auto event = ProfilingEvent::make("Step " + label, category, ProfilingPhase::complete,
                                    durationUs > now ? 0 : now - durationUs, durationUs);
  putMemory(event, reading);
  event.stepIndex = index;
  event.totalSteps = total;
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(std::move(event));
  // Only the timeline entry depends on this setting; the event above carries the memory figures
  // either way.
  if (config_.trackPerStepMemory) appendTimeline(now, "step:" + label, reading);
}

void ProfilingSession::recordInstant(const std::string& name, ProfilingCategory category, uint64_t timestampUs) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(ProfilingEvent::make(name, category, ProfilingPhase::instant, timestampUs));
}

void ProfilingSession::recordComplete(const std::string& name, ProfilingCategory category, uint64_t durationUs) {
  const uint64_t now = nowUs();
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(ProfilingEvent::make(name, category, ProfilingPhase::complete,
                                         durationUs > now ? 0 : now - durationUs, durationUs));
}

// The event itself holds no values. They go into counterValues_ with the same name and timestamp,
// and both appends share one lock so the two lists stay in step.
void ProfilingSession::addCounterEvent(const std::string& name, uint64_t timestampUs,
                                       const std::map<std::string, double>& values) {
  std::lock_guard<std::mutex> guard(lock_);
  events_.push_back(ProfilingEvent::make(name, ProfilingCategory::custom, ProfilingPhase::counter, timestampUs));
  counterValues_.push_back({name, timestampUs, values});
}

std::vector<ProfilingEvent> ProfilingSession::getEvents() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

std::vector<CounterValue> ProfilingSession::getCounterValues() const {
  std::lock_guard<std::mutex> guard(lock_);
  return counterValues_;
}

std::vector<MemoryTimelineEntry> ProfilingSession::getMemoryTimeline() const {
  std::vector<MemoryTimelineEntry> timeline;
  {
    std::lock_guard<std::mutex> guard(lock_);
    timeline = memoryTimeline_;
  }
  // Samples are fetched after lock_ is released and appended behind the recorded entries; the
  // stable sort below relies on that order to keep recorded entries first at equal times.
  for (const auto& s : getSamples()) {
    timeline.push_back(MemoryTimelineEntry::make(s.timestampUs, "sample", s.mlxActiveMB(), s.mlxCacheMB(),
                                                 s.mlxPeakMB(), s.processFootprintMB(), s.cpuTimeSeconds,
                                                 s.gpuUtilization, s.systemMemory));
  }
  std::stable_sort(timeline.begin(), timeline.end(), [](const MemoryTimelineEntry& a, const MemoryTimelineEntry& b) {
    return a.timestampUs < b.timestampUs;
  });
  return timeline;
}

// Without a sampler, that is with sampling or memory tracking off, the result is empty rather than
// an error.
std::vector<MetricsSample> ProfilingSession::getSamples() const {
  return sampler_ ? sampler_->samples() : std::vector<MetricsSample>{};
}

std::vector<SamplingGap> ProfilingSession::getStalls() const {
  return sampler_ ? sampler_->gaps(config_.stallThresholdSeconds) : std::vector<SamplingGap>{};
}

std::optional<GPUUtilizationBackend> ProfilingSession::activeGPUBackend() const {
  if (!sampler_) return std::nullopt;
  return sampler_->gpuBackend();
}

std::vector<GPUKernelInterval> ProfilingSession::mergedGPUKernelIntervals() const {
  std::lock_guard<std::mutex> guard(lock_);
  return gpuKernelIntervals_;
}

std::optional<GPUKernelSummary> ProfilingSession::gpuKernelSummary() const {
  std::lock_guard<std::mutex> guard(lock_);
  return gpuKernelSummary_;
}

}  // namespace mlxprofiler
