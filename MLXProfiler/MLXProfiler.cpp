/*
 * Collects named timings, step times, LLM and TTS stage stamps and training records in one
 * process-wide object, and passes many of them on to the installed session. Hooks change the
 * profiler's own state under a mutex, copy the session pointer, and call the session after
 * unlocking. The stage hooks store a time stamp and also run a named timer through start and end.
 * Getters return copies or figures computed from the stored state.
 */
#include "MLXProfiler/MLXProfiler.h"

#include <algorithm>

#include "MLXProfiler/ReportFormatting.h"

namespace mlxprofiler {

using Clock = std::chrono::system_clock;

namespace {

double absoluteNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

uint64_t toMicroseconds(double seconds) {
  const double us = seconds * 1'000'000;
  // Written as a negation so that NaN gives 0 too, along with zero and negative input. 0.25 s
  // becomes 250000.
  if (!(us > 0)) return 0;
  // Converting a double beyond the uint64_t range is undefined, so values from just below 2^64
  // (about 1.845e19) saturate.
  if (us >= 1.8e19) return UINT64_MAX;
  return static_cast<uint64_t>(us);
}

}  // namespace

std::string TimingEntry::durationFormatted() const { return formatDuration(duration); }

MLXProfiler& MLXProfiler::shared() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static MLXProfiler profiler;
  return profiler;
}

bool MLXProfiler::isEnabled() const {
  std::lock_guard<std::mutex> guard(lock);
  return enabled;
}

void MLXProfiler::enable() {
  {
    std::lock_guard<std::mutex> guard(lock);
    enabled = true;
    timings.clear();
    stepTimes.clear();
    activeTimers.clear();
    steps = 0;
    totalSteps = 0;
  }
  // Called after the main lock is released, since each reset takes its own lock and the locks are
  // never nested. The session and the training records are left alone.
  resetLLMState();
  resetTTSState();
}

void MLXProfiler::disable() {
  std::lock_guard<std::mutex> guard(lock);
  enabled = false;
}

std::shared_ptr<ProfilingSession> MLXProfiler::activeSession() const {
  std::lock_guard<std::mutex> guard(lock);
  return session;
}

void MLXProfiler::setActiveSession(std::shared_ptr<ProfilingSession> s) {
  std::lock_guard<std::mutex> guard(lock);
  session = std::move(s);
}

void MLXProfiler::start(const std::string& name) {
  std::shared_ptr<ProfilingSession> current;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!enabled) return;
    // Timers are keyed by name alone, so a second start before the end replaces the first start
    // time.
    activeTimers[name] = Clock::now();
    current = session;
  }
  // The copied pointer keeps the session alive even if another thread installs a different one
  // meanwhile. end must derive the category the same way, from the name.
  if (current) current->beginPhase(name, ProfilingSession::inferCategory(name));
}

void MLXProfiler::end(const std::string& name) {
  // Taken before the lock, so time spent waiting for it is not counted in the span.
  const auto now = Clock::now();
  std::shared_ptr<ProfilingSession> current;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!enabled) return;
    const auto it = activeTimers.find(name);
    // An end without a matching start is dropped here and does not reach the session either.
    if (it == activeTimers.end()) return;
    const auto start = it->second;
    activeTimers.erase(it);
    timings.push_back({name, secondsBetween(start, now), start, now});
    current = session;
  }
  if (current) current->endPhase(name, ProfilingSession::inferCategory(name));
}

void MLXProfiler::record(const std::string& name, double seconds) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> guard(lock);
  if (!enabled) return;
  // Only the start is derived, by counting back from now; the stored duration is the caller's
  // figure unchanged.
  const auto start = now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  timings.push_back({name, seconds, start, now});
}

// Does not check the enabled flag: measure checks it before running the body, so a span begun
// while enabled is kept even if profiling is switched off meanwhile.
void MLXProfiler::appendTiming(const std::string& name, Clock::time_point start, Clock::time_point end) {
  std::lock_guard<std::mutex> guard(lock);
  timings.push_back({name, secondsBetween(start, end), start, end});
}

void MLXProfiler::recordStep(double seconds) {
  std::shared_ptr<ProfilingSession> current;
  int64_t index, total;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!enabled) return;
    stepTimes.push_back(seconds);
    // Counts from 1: after setTotalSteps(20) the first step is forwarded as 1 of 20. The index is
    // taken under the lock, so concurrent steps get distinct numbers.
    index = ++steps;
    total = totalSteps;
    current = session;
  }
  if (current) current->recordStep(index, total, toMicroseconds(seconds), ProfilingCategory::denoisingStep);
}

void MLXProfiler::setTotalSteps(int64_t total) {
  std::lock_guard<std::mutex> guard(lock);
  // Restarts the numbering for the new loop; step times already recorded stay in stepTimes.
  steps = 0;
  totalSteps = total;
}

void MLXProfiler::reset() {
  std::lock_guard<std::mutex> guard(lock);
  timings.clear();
  stepTimes.clear();
  activeTimers.clear();
  steps = 0;
  totalSteps = 0;
}

std::vector<TimingEntry> MLXProfiler::getTimings() const {
  std::lock_guard<std::mutex> guard(lock);
  return timings;
}

std::vector<double> MLXProfiler::getStepTimes() const {
  std::lock_guard<std::mutex> guard(lock);
  return stepTimes;
}

int64_t MLXProfiler::stepCount() const {
  std::lock_guard<std::mutex> guard(lock);
  return steps;
}

int64_t MLXProfiler::totalStepsCount() const {
  std::lock_guard<std::mutex> guard(lock);
  return totalSteps;
}

std::string MLXProfiler::generateReport() const {
  // The report is built from the copied pointer, outside the lock, so other hooks are not held up
  // by it.
  const auto current = activeSession();
  return current ? current->generateReport() : std::string();
}

// LLM and TTS hooks.

template <typename State>
void MLXProfiler::stamp(std::mutex& m, State& state, double State::*field, int64_t State::*count, int64_t value) {
  std::lock_guard<std::mutex> guard(m);
  state.*field = absoluteNow();
  if (count) state.*count = value;
}

void MLXProfiler::startTokenization() {
  if (!isEnabled()) return;
  // The stage hooks stamp before starting the timer and, at the end, stop the timer before
  // stamping. The stamped span therefore encloses the timer's and can be slightly longer.
  stamp(llmLock, llm, &LLMState::tokenizationStart);
  start("Tokenization");
}

void MLXProfiler::endTokenization(int64_t tokenCount) {
  if (!isEnabled()) return;
  end("Tokenization");
  stamp(llmLock, llm, &LLMState::tokenizationEnd, &LLMState::promptTokens, tokenCount);
}

void MLXProfiler::startPrefill() {
  if (!isEnabled()) return;
  stamp(llmLock, llm, &LLMState::prefillStart);
  start("Prefill");
}

void MLXProfiler::endPrefill() {
  if (!isEnabled()) return;
  end("Prefill");
  stamp(llmLock, llm, &LLMState::prefillEnd);
}

void MLXProfiler::startGeneration() {
  if (!isEnabled()) return;
  stamp(llmLock, llm, &LLMState::generationStart);
  start("Generation");
}

void MLXProfiler::endGeneration(int64_t tokenCount) {
  if (!isEnabled()) return;
  end("Generation");
  stamp(llmLock, llm, &LLMState::generationEnd, &LLMState::generatedTokens, tokenCount);
}

void MLXProfiler::addDecodingTime(double seconds) {
  if (!isEnabled()) return;
  // Adds up over calls, unlike the stamps, which keep the latest value; resetLLMState or enable
  // sets it back to zero.
  std::lock_guard<std::mutex> guard(llmLock);
  llm.decodingTime += seconds;
}

LLMMetrics MLXProfiler::getLLMMetrics() const {
  std::lock_guard<std::mutex> guard(llmLock);
  // Stage lengths are differences of absolute stamps, so they hold once both ends of a stage are
  // stamped. A stage that never ran gives 0 - 0 = 0. The values are positional and must follow the
  // field order of LLMMetrics.
  return {llm.tokenizationEnd - llm.tokenizationStart,
          llm.prefillEnd - llm.prefillStart,
          llm.generationEnd - llm.generationStart,
          llm.decodingTime,
          llm.promptTokens,
          llm.generatedTokens};
}

void MLXProfiler::resetLLMState() {
  std::lock_guard<std::mutex> guard(llmLock);
  llm = LLMState{};
}

void MLXProfiler::startSemanticGen() {
  if (!isEnabled()) return;
  stamp(ttsLock, tts, &TTSState::semanticStart);
  start("Semantic Code Generation");
}

void MLXProfiler::endSemanticGen(int64_t frameCount) {
  if (!isEnabled()) return;
  // As in text generation, the timer is closed before the end is stamped; the name must match the
  // one given to start, or the timer is not found.
  end("Semantic Code Generation");
  stamp(ttsLock, tts, &TTSState::semanticEnd, &TTSState::frames, frameCount);
}

void MLXProfiler::startFlowMatching() {
  if (!isEnabled()) return;
  stamp(ttsLock, tts, &TTSState::flowMatchingStart);
  start("Flow Matching");
}

void MLXProfiler::endFlowMatching() {
  if (!isEnabled()) return;
  end("Flow Matching");
  stamp(ttsLock, tts, &TTSState::flowMatchingEnd);
}

void MLXProfiler::startCodecDecode() {
  if (!isEnabled()) return;
  stamp(ttsLock, tts, &TTSState::codecStart);
  start("Codec Decode");
}

void MLXProfiler::endCodecDecode() {
  if (!isEnabled()) return;
  end("Codec Decode");
  stamp(ttsLock, tts, &TTSState::codecEnd);
}

void MLXProfiler::setTTFT(double seconds) {
  if (!isEnabled()) return;
  std::lock_guard<std::mutex> guard(ttsLock);
  tts.timeToFirstToken = seconds;
}

void MLXProfiler::setAudioDuration(double seconds) {
  if (!isEnabled()) return;
  std::lock_guard<std::mutex> guard(ttsLock);
  tts.audioDuration = seconds;
}

TTSMetrics MLXProfiler::getTTSMetrics() const {
  // Copied under the TTS lock, which is released before the LLM lock is taken for the tokenization
  // span, so the two are never held together.
  TTSState copy;
  {
    std::lock_guard<std::mutex> guard(ttsLock);
    copy = tts;
  }
  double tokenization;
  {
    std::lock_guard<std::mutex> guard(llmLock);
    tokenization = llm.tokenizationEnd - llm.tokenizationStart;
  }
  return {tokenization,
          copy.semanticEnd - copy.semanticStart,
          copy.flowMatchingEnd - copy.flowMatchingStart,
          copy.codecEnd - copy.codecStart,
          copy.timeToFirstToken,
          copy.frames,
          copy.audioDuration};
}

void MLXProfiler::resetTTSState() {
  std::lock_guard<std::mutex> guard(ttsLock);
  tts = TTSState{};
}

// Training hooks.

void MLXProfiler::startTrainingSession(const std::map<std::string, std::string>& config) {
  {
    std::lock_guard<std::mutex> guard(lock);
    // Each run starts with empty records and a new start time, with or without a session.
    trainingSteps.clear();
    validationEntries.clear();
    trainingStartTime = Clock::now();
  }
  const auto current = activeSession();
  if (!current) return;
  for (const auto& [key, value] : config) current->metadata[key] = value;
  current->title = "TRAINING PROFILING REPORT";
  current->beginPhase("Training", ProfilingCategory::custom);
}

void MLXProfiler::recordTrainingStep(const TrainingStepMetrics& m) {
  {
    std::lock_guard<std::mutex> guard(lock);
    trainingSteps.push_back(m);
  }
  // One read of the session, so the step and its counters land in the same one.
  const auto current = activeSession();
  if (!current) return;
  current->recordComplete("Train Step " + std::to_string(m.iteration), ProfilingCategory::custom, m.durationUs);
  // One timestamp for both counters, so they line up on the trace.
  const uint64_t ts = current->currentTimestampUsPublic();
  current->addCounterEvent("Training Loss", ts, {{"loss", double(m.loss)}, {"tokens_per_sec", m.tokensPerSecond}});
  current->addCounterEvent(
      "GPU Memory (MB)", ts,
      {{"active", double(m.mlxActiveBytes) / 1048576.0}, {"peak", double(m.mlxPeakBytes) / 1048576.0}});
}

void MLXProfiler::recordValidation(int64_t iteration, float loss, double duration) {
  {
    std::lock_guard<std::mutex> guard(lock);
    validationEntries.push_back({iteration, loss, duration});
  }
  const auto current = activeSession();
  if (!current) return;
  current->recordComplete("Validation (iter " + std::to_string(iteration) + ")", ProfilingCategory::custom,
                          toMicroseconds(duration));
  current->addCounterEvent("Validation Loss", current->currentTimestampUsPublic(), {{"val_loss", double(loss)}});
}

std::vector<TrainingStepMetrics> MLXProfiler::getTrainingMetrics() const {
  std::lock_guard<std::mutex> guard(lock);
  return trainingSteps;
}

std::vector<ValidationMetrics> MLXProfiler::getValidationMetrics() const {
  std::lock_guard<std::mutex> guard(lock);
  return validationEntries;
}

TrainingSummary MLXProfiler::getTrainingSummary() const {
  std::vector<TrainingStepMetrics> copy;
  Clock::time_point started;
  {
    std::lock_guard<std::mutex> guard(lock);
    copy = trainingSteps;
    // Without a started session the clock begins now, so the total time comes out near zero.
    started = trainingStartTime.value_or(Clock::now());
  }
  TrainingSummary s;
  s.totalTrainingTime = secondsBetween(started, Clock::now());
  // With no steps only the elapsed time is filled in; this also guards front(), back() and the
  // division below.
  if (copy.empty()) return s;
  // Iterations are taken as counted from zero and the last record decides: a run ending at
  // iteration 99 gives 100, whatever the number of records.
  s.totalIterations = copy.back().iteration + 1;
  s.finalLoss = copy.back().loss;
  s.bestLoss = copy.front().loss;
  s.bestIteration = copy.front().iteration;
  double rates = 0;
  int64_t peak = copy.front().mlxPeakBytes;
  for (const auto& step : copy) {
    // Strictly less, so the earliest of equal losses wins. Losses 2.0, 1.5, 1.5 at iterations 0 to
    // 2 pick iteration 1, reported as 2 after the shift below.
    if (step.loss < s.bestLoss) {
      s.bestLoss = step.loss;
      s.bestIteration = step.iteration;
    }
    rates += step.tokensPerSecond;
    peak = std::max(peak, step.mlxPeakBytes);
  }
  s.bestIteration += 1;
  // A plain mean of the per-step rates, not weighted by duration: steps at 100 and 300 tokens per
  // second average 200.
  s.avgTokensPerSecond = rates / double(copy.size());
  s.peakMemoryMB = double(peak) / 1048576.0;
  return s;
}

}  // namespace mlxprofiler
