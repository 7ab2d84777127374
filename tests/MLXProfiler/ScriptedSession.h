/*
 * Makes a ProfilingSession repeatable by letting the test decide the time and every machine
 * reading. The closures given to the session capture shared pointers to the clock and the reading,
 * so changes made after the session is built still reach it. The free functions supply a quiet
 * configuration and ready-made samples.
 */
#pragma once
// A profiling session on a scripted clock and scripted readings, with a sampler that holds only
// the samples a test inserts.
#include <memory>

#include "MLXProfiler/ProfilingSession.h"

namespace mlxprofiler::testing {

struct ScriptedMachine {
  std::shared_ptr<int64_t> nowUs = std::make_shared<int64_t>(1'700'000'000'000'000);
  std::shared_ptr<RawSnapshot> reading = std::make_shared<RawSnapshot>();
  // Initialised from nowUs, so it must stay declared after it.
  int64_t zero = *nowUs;

  // Moves the clock to `us` microseconds after the session's start.
  void at(uint64_t us) const { *nowUs = zero + int64_t(us); }

  SessionSources sources() const {
    SessionSources s;
    const auto clock = nowUs;
    const auto snapshot = reading;
    s.clock = [clock] { return *clock; };
    s.snapshot = [snapshot](bool withSystem, bool withGpu) {
      // Parts that were not asked for are removed from a copy, which leaves the scripted reading
      // whole for the next call.
      RawSnapshot r = *snapshot;
      if (!withSystem) r.systemMemory.reset();
      if (!withGpu) r.gpuUtilization = 0;
      return r;
    };
    s.deviceArchitecture = "x86_64 avx512_core";
    s.systemRAMGB = 64;
    s.powerSource = [] { return std::optional<std::string>(); };
    s.powerManagementSettings = [] { return std::map<std::string, std::string>(); };
    s.holdIdleSleep = [](const std::string&) { return std::shared_ptr<IdleSleepAssertion>(); };
    s.startSampler = false;
    return s;
  }

  // Rewinds the clock first so that offsets passed to at() count from the session's start.
  // Sessions made from one machine share that clock.
  std::shared_ptr<ProfilingSession> session(const ProfilingConfig& config, const std::string& subsystem = "test") {
    *nowUs = zero;
    return ProfilingSession::make(config, subsystem, sources());
  }
};

inline ProfilingConfig withoutSampler() {
  auto c = ProfilingConfig::singleRun();
  c.enableSampling = false;
  c.preventIdleSleep = false;
  c.recordPowerManagement = false;
  return c;
}

inline MetricsSample sample(uint64_t us, int64_t gpu, double cpuSeconds, int64_t activeBytes = 0,
                            int64_t footprintBytes = 0) {
  MetricsSample s;
  s.timestampUs = us;
  s.gpuUtilization = gpu;
  s.cpuTimeSeconds = cpuSeconds;
  s.mlxActiveBytes = activeBytes;
  s.processFootprintBytes = footprintBytes;
  return s;
}

}  // namespace mlxprofiler::testing
