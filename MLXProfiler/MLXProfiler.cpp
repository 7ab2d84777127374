#include "MLXProfiler/MLXProfiler.h"

namespace mlxprofiler {

MLXProfiler& MLXProfiler::shared() {
  static MLXProfiler profiler;
  return profiler;
}

std::shared_ptr<ProfilingSession> MLXProfiler::activeSession() const {
  std::lock_guard<std::mutex> guard(lock);
  return session;
}

std::vector<TimingEntry> MLXProfiler::getTimings() const {
  std::lock_guard<std::mutex> guard(lock);
  return timings;
}

std::vector<double> MLXProfiler::getStepTimes() const {
  std::lock_guard<std::mutex> guard(lock);
  return stepTimes;
}

std::string MLXProfiler::generateReport() const {
  const auto current = activeSession();
  return current ? current->generateReport() : std::string();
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
  }
  resetLLMState();
}

void MLXProfiler::disable() {
  std::lock_guard<std::mutex> guard(lock);
  enabled = false;
}

namespace {

double absoluteNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void MLXProfiler::stamp(double LLMState::*field, int64_t LLMState::*count, int64_t value) {
  std::lock_guard<std::mutex> guard(llmLock);
  llm.*field = absoluteNow();
  if (count) llm.*count = value;
}

void MLXProfiler::startTokenization() {
  if (!isEnabled()) return;
  stamp(&LLMState::tokenizationStart);
  start("Tokenization");
}

void MLXProfiler::endTokenization(int64_t tokenCount) {
  if (!isEnabled()) return;
  end("Tokenization");
  stamp(&LLMState::tokenizationEnd, &LLMState::promptTokens, tokenCount);
}

void MLXProfiler::startPrefill() {
  if (!isEnabled()) return;
  stamp(&LLMState::prefillStart);
  start("Prefill");
}

void MLXProfiler::endPrefill() {
  if (!isEnabled()) return;
  end("Prefill");
  stamp(&LLMState::prefillEnd);
}

void MLXProfiler::startGeneration() {
  if (!isEnabled()) return;
  stamp(&LLMState::generationStart);
  start("Generation");
}

void MLXProfiler::endGeneration(int64_t tokenCount) {
  if (!isEnabled()) return;
  end("Generation");
  stamp(&LLMState::generationEnd, &LLMState::generatedTokens, tokenCount);
}

void MLXProfiler::addDecodingTime(double seconds) {
  if (!isEnabled()) return;
  std::lock_guard<std::mutex> guard(llmLock);
  llm.decodingTime += seconds;
}

LLMMetrics MLXProfiler::getLLMMetrics() const {
  std::lock_guard<std::mutex> guard(llmLock);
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

// Recording comes with the profiling sessions; while the profiler is off the hooks do nothing.
void MLXProfiler::start(const std::string&) {}

void MLXProfiler::end(const std::string&) {}

void MLXProfiler::setTotalSteps(int64_t) {}

void MLXProfiler::recordStep(double) {}

}  // namespace mlxprofiler
