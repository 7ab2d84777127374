/*
 * Runs the callers' loading routines and merges their results into one ModelSet. Group-0 specs
 * load on threads of their own; once these have all succeeded, the others load in turn on the
 * calling thread. Both phases go through loadSpec and share one LoadState for progress.
 */
#include "AudioCommon/LiveAudio/ModelLoader.h"

#include <future>
#include <mutex>

#include "AudioCommon/LiveAudio/LiveAudioLog.h"

namespace audio {
namespace {

// totalWeight is set before any thread starts and then only read; completed changes during the
// loads and needs the lock.
struct LoadState {
  double totalWeight = 0;
  double completed = 0;
  std::mutex lock;
  double done() {
    std::lock_guard<std::mutex> hold(lock);
    return completed;
  }
};

std::pair<std::string, LoadedModel> loadSpec(const ModelSpec& spec, LoadState& state, const ModelProgress& onProgress) {
  LiveAudioLog::modelLoader.info("Loading " + spec.name() + "...");
  if (onProgress) onProgress(state.done() / state.totalWeight, spec.name() + "...");
  auto model = spec.loader()([&](double x, const std::string& message) {
    if (!onProgress) return;
    // With weights 1, 15 and 20, a half-done TTS after the other two gives (0.5 * 20 + 16) / 36,
    // about 0.72.
    onProgress((x * spec.weight() + state.done()) / state.totalWeight,
               message.empty() ? spec.name() : spec.name() + ": " + message);
  });
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.completed += spec.weight();
  }
  LiveAudioLog::modelLoader.info(spec.name() + " loaded");
  return {spec.name(), std::move(model)};
}

}  // namespace

ModelSet ModelLoader::load(const std::vector<ModelSpec>& specs, const ModelProgress& onProgress) {
  double total = 0;
  for (const auto& s : specs) total += s.weight();
  // Also guards the divisions by the total; the empty set is returned without a "Ready" report.
  if (specs.empty() || !(total > 0)) return {};
  LoadState state;
  state.totalWeight = total;
  std::vector<std::pair<std::string, LoadedModel>> results;
  std::mutex resultsLock;

  std::vector<std::future<void>> concurrent;
  for (const auto& spec : specs)
    if (spec.group() == 0)
      concurrent.push_back(std::async(std::launch::async, [&, spec] {
        auto result = loadSpec(spec, state, onProgress);
        std::lock_guard<std::mutex> hold(resultsLock);
        results.push_back(std::move(result));  // in the order the loads finish
      }));
  std::exception_ptr firstError;
  // Every future is waited for before rethrowing, as the threads use this function's locals. The
  // error kept is the first in spec order, not in time.
  for (auto& f : concurrent) {
    try {
      f.get();
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  if (firstError) std::rethrow_exception(firstError);
  for (const auto& spec : specs)
    if (spec.group() != 0) results.push_back(loadSpec(spec, state, onProgress));

  if (onProgress) onProgress(1.0, "Ready");
  LiveAudioLog::modelLoader.info("All models loaded");
  ModelSet set;
  for (const auto& [name, model] : results) {
    // When two results fill the same slot, the later one in `results` wins.
    if (model.vad) set.vad = model.vad;
    if (model.stt) set.stt = model.stt;
    if (model.tts) set.tts = model.tts;
  }
  return set;
}

std::optional<MessageRole> messageRoleFromRaw(int raw) {
  if (raw < 0 || raw > 3) return std::nullopt;
  return static_cast<MessageRole>(raw);
}

}  // namespace audio
