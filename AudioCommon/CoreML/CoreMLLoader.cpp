/*
 * Times a model load around ml::MLModel::load, logs the result and flags loads that are
 * suspiciously quick. The override is resolved first, so the load, the log line and the warning
 * test all see the same units. The clock and the set of warned names are process-wide; the first
 * is atomic and the second is guarded by a mutex.
 */
#include "AudioCommon/CoreML/CoreMLLoader.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/CoreML/CoreMLComputeUnitsResolver.h"

namespace audio {
namespace {

using ml::MLComputeUnits;

// The names already warned about, checked and updated under one lock so that two concurrent fast
// loads of one name warn once.
std::mutex& warnedLock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string>& warnedNames() {
  static std::set<std::string> names;
  return names;
}

// Null stands for the steady clock, which now() picks on each reading.
std::atomic<CoreMLLoader::Clock>& loadClock() {
  static std::atomic<CoreMLLoader::Clock> current{nullptr};
  return current;
}

std::chrono::steady_clock::time_point now() {
  const CoreMLLoader::Clock set = loadClock().load();
  return set != nullptr ? set() : std::chrono::steady_clock::now();
}

// The insert is both the check and the update: it reports false for a name already in the set, and
// the message is then dropped.
void maybeWarn(const std::string& name, const std::string& message) {
  std::lock_guard<std::mutex> hold(warnedLock());
  if (!warnedNames().insert(name).second) return;
  AudioLog::modelLoading.error(message);
}

}  // namespace

std::string CoreMLLoader::describe(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly:
      return "cpuOnly";
    case MLComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case MLComputeUnits::all:
      return "all";
    case MLComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  return "unknown(" + std::to_string(static_cast<int64_t>(units)) + ")";
}

std::shared_ptr<ml::MLModel> CoreMLLoader::load(const std::filesystem::path& url, MLComputeUnits computeUnits,
                                                const std::optional<std::string>& name) {
  // The configuration is local, so this caller sees the units actually used only through the
  // returned model's configuration().
  ml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  return load(url, configuration, name);
}

std::shared_ptr<ml::MLModel> CoreMLLoader::load(const std::filesystem::path& url,
                                                ml::MLModelConfiguration& configuration,
                                                const std::optional<std::string>& name) {
  // Written back before the load because the model keeps a copy of this configuration.
  configuration.computeUnits = CoreMLComputeUnitsResolver::resolved(configuration.computeUnits);
  const std::string displayName = name ? *name : url.stem().string();
  const std::string unitsText = describe(configuration.computeUnits);
  // If the load throws, nothing after it runs, so a failed load leaves the warned names untouched.
  const auto start = now();
  auto model = ml::MLModel::load(url, configuration);
  const double elapsed = std::chrono::duration<double>(now() - start).count();
  const long ms = std::lround(elapsed * 1000);
  AudioLog::modelLoading.info("CoreML loaded " + displayName + " in " + std::to_string(ms) + "ms (units=" + unitsText +
                              ")");
  // Judged on the resolved units: an override of "cpu" silences the warning even when the caller
  // asked for all.
  const bool neural = configuration.computeUnits == MLComputeUnits::cpuAndNeuralEngine ||
                      configuration.computeUnits == MLComputeUnits::all;
  // The unrounded seconds are compared, so 0.0146 s warns although the text shows 15ms, while
  // exactly 0.015 s does not. The set is keyed by display name, so two models sharing a name share
  // one warning.
  if (neural && elapsed < 0.015)
    maybeWarn(displayName, "CoreML model '" + displayName + "' loaded in " + std::to_string(ms) +
                               "ms with compute units " + unitsText +
                               ". This is faster than a typical Neural Engine compile (~200\u2013800 ms cold, "
                               "~20\u201350 ms cached). If console logs show 'MILCompilerForANE error', the model has "
                               "fallen back to CPU and inference may be 5\u201320\u00d7 slower than expected.");
  return model;
}

void CoreMLLoader::setClock(Clock clock) { loadClock().store(clock); }

void CoreMLLoader::resetWarningState() {
  std::lock_guard<std::mutex> hold(warnedLock());
  warnedNames().clear();
}

}  // namespace audio
