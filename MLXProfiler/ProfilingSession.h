#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MLXProfiler/IdleSleepAssertion.h"
#include "MLXProfiler/MetalSystemTrace.h"
#include "MLXProfiler/MetricsSampler.h"
#include "MLXProfiler/PhaseSummary.h"
#include "MLXProfiler/ProfilingConfig.h"
#include "MLXProfiler/ProfilingRecords.h"

namespace mlxprofiler {

// A counter sample recorded into a session.
struct CounterValue {
  std::string name;
  uint64_t timestampUs = 0;
  std::map<std::string, double> values;
  bool operator==(const CounterValue&) const = default;
};

// One memory reading of the session.
struct RawSnapshot {
  int64_t mlxActiveBytes = 0;
  int64_t mlxCacheBytes = 0;
  int64_t mlxPeakBytes = 0;
  int64_t processFootprintBytes = 0;
  double cpuTimeSeconds = 0;
  int64_t gpuUtilization = 0;
  std::optional<SystemMemorySnapshot> systemMemory;
};

// Where a session takes its clock, readings and description of the machine from. `system()`
// reads the running system; a host or a test may script any of them.
struct SessionSources {
  std::function<int64_t()> clock;  // wall clock, microseconds since the Unix epoch
  std::function<RawSnapshot(bool includeSystemMemory, bool includeGpu)> snapshot;
  std::string deviceArchitecture;
  int64_t systemRAMGB = 0;  // whole GiB
  std::function<std::optional<std::string>()> powerSource;
  std::function<std::map<std::string, std::string>()> powerManagementSettings;
  std::function<std::shared_ptr<IdleSleepAssertion>(const std::string& reason)> holdIdleSleep;
  MetricsSampler::Source sampleSource;
  bool startSampler = true;  // off: the sampler exists but only holds samples inserted into it

  static SessionSources system();
};

// One profiling run: an event log of phases, steps, instants and counters, a memory timeline,
// an optional background sampler and idle-sleep hold, and the GPU work merged from a trace.
// Timestamps are microseconds since the session began, from the wall clock, never below 0.
class ProfilingSession {
 public:
  static std::shared_ptr<ProfilingSession> make(const ProfilingConfig& config, const std::string& subsystem,
                                                SessionSources sources = SessionSources::system());
  ~ProfilingSession();
  ProfilingSession(const ProfilingSession&) = delete;
  ProfilingSession& operator=(const ProfilingSession&) = delete;

  // Stops the sampler (its samples stay readable) and releases the idle-sleep hold, once.
  // Recording goes on working afterwards.
  void finish();

  void beginPhase(const std::string& name, ProfilingCategory category);
  void endPhase(const std::string& name, ProfilingCategory category);
  void recordStep(int64_t index, int64_t total, uint64_t durationUs, ProfilingCategory category);
  void recordInstant(const std::string& name, ProfilingCategory category, uint64_t timestampUs);
  // A span of that length that ends now.
  void recordComplete(const std::string& name, ProfilingCategory category, uint64_t durationUs);
  void addCounterEvent(const std::string& name, uint64_t timestampUs, const std::map<std::string, double>& values);

  std::vector<ProfilingEvent> getEvents() const;
  std::vector<CounterValue> getCounterValues() const;
  // The recorded entries and one entry per sample, by time (recorded first at equal times).
  std::vector<MemoryTimelineEntry> getMemoryTimeline() const;
  std::vector<MetricsSample> getSamples() const;
  std::vector<SamplingGap> getStalls() const;
  std::optional<GPUUtilizationBackend> activeGPUBackend() const;
  uint64_t currentTimestampUsPublic() const { return nowUs(); }
  double elapsedSeconds() const { return double(sources_.clock() - sessionStartTime_) / 1'000'000; }

  // The completed phases in the order they ended.
  std::vector<PhaseSummary> phaseSummaries() const;
  // A category for a free-text phase name, by ordered substring rules ("custom" when none fits).
  static ProfilingCategory inferCategory(const std::string& name);

  // The boxed text report.
  std::string generateReport() const;

  // Places a trace's GPU intervals of `pid` on the session clock and condenses them. `tables`
  // are the trace's exported "metal-gpu-intervals" tables, `commandBuffers` its
  // "metal-application-command-buffer-submissions" tables, `signposts` its "os-signpost" tables
  // (empty when unreadable), `traceStart` its start date. Throws MetalSystemTraceError (no
  // interval of the process; no way to align) and leaves the session unchanged then.
  GPUKernelSummary mergeMetalSystemTrace(const std::vector<XCTraceTable>& gpuIntervals,
                                         const std::vector<XCTraceTable>& commandBuffers,
                                         const std::vector<XCTraceTable>& signposts, std::optional<double> traceStart,
                                         int32_t pid);
  std::vector<GPUKernelInterval> mergedGPUKernelIntervals() const;
  std::optional<GPUKernelSummary> gpuKernelSummary() const;

  const std::string& sessionId() const { return sessionId_; }
  double startTime() const { return startTime_; }  // seconds since the Unix epoch
  const ProfilingConfig& config() const { return config_; }
  const std::string& deviceArchitecture() const { return deviceArchitecture_; }
  int64_t systemRAMGB() const { return systemRAMGB_; }
  const std::string& signpostSubsystem() const { return signpostSubsystem_; }
  const std::optional<std::string>& powerSource() const { return powerSource_; }
  const std::map<std::string, std::string>& powerManagementSettings() const { return powerManagementSettings_; }
  const std::shared_ptr<MetricsSampler>& sampler() const { return sampler_; }

  // Run labels and the report title; not guarded: a host sets them before it asks for a report.
  std::map<std::string, std::string> metadata;
  std::string title = "MLX PROFILING REPORT";

 private:
  ProfilingSession(const ProfilingConfig& config, const std::string& subsystem, SessionSources sources);
  uint64_t nowUs() const;
  RawSnapshot takeSnapshot() const;
  void appendTimeline(uint64_t ts, const std::string& context, const RawSnapshot& snapshot);
  std::optional<std::pair<int64_t, int64_t>> signpostOffset(const std::vector<XCTraceTable>& signposts,
                                                            int32_t pid) const;

  std::string environmentLines(size_t sampleCount) const;
  std::string buildMemorySection(const std::vector<MemoryTimelineEntry>& timeline,
                                 const std::vector<MetricsSample>& samples,
                                 const std::vector<PhaseSummary>& phases) const;
  std::string buildGPUKernelSection() const;
  std::string buildStallSection() const;

  const SessionSources sources_;
  const ProfilingConfig config_;
  std::string sessionId_;
  int64_t sessionStartTime_ = 0;  // microseconds since the Unix epoch
  double startTime_ = 0;
  std::string deviceArchitecture_;
  int64_t systemRAMGB_ = 0;
  std::string signpostSubsystem_;
  std::optional<std::string> powerSource_;
  std::map<std::string, std::string> powerManagementSettings_;
  std::shared_ptr<MetricsSampler> sampler_;

  mutable std::mutex lock_;
  std::vector<ProfilingEvent> events_;
  std::vector<MemoryTimelineEntry> memoryTimeline_;
  std::vector<CounterValue> counterValues_;
  std::shared_ptr<IdleSleepAssertion> sleepAssertion_;
  bool finished_ = false;
  std::vector<GPUKernelInterval> gpuKernelIntervals_;
  std::optional<GPUKernelSummary> gpuKernelSummary_;
};

}  // namespace mlxprofiler
