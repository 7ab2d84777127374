#include "sv-image/StepClock.h"

#include "Platform/System/ProcessInfo.h"

namespace svimage {
namespace {

double milliseconds(StepClock::Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

StepClock::Sources StepClock::Sources::system() {
  return {[] { return Clock::now(); }, [] { return platform::processMemory().footprint; },
          std::chrono::milliseconds(50)};
}

StepClock::StepClock(TimePoint t0, Sources sources) : t0(t0), sources(std::move(sources)) {
  if (this->sources.interval.count() <= 0) return;
  try {
    timer = std::thread([this] {
      std::unique_lock<std::mutex> guard(timerLock);
      while (!timerStopping) {
        guard.unlock();
        sample();
        guard.lock();
        timerWake.wait_for(guard, this->sources.interval, [this] { return timerStopping; });
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had (short of memory): the request runs on, sampled at its steps only.
    sample();
  }
}

StepClock::~StepClock() { stopTimer(); }

void StepClock::stopTimer() {
  if (!timer.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(timerLock);
    timerStopping = true;
  }
  timerWake.notify_all();
  timer.join();
}

const char* StepClock::phase() const {
  if (!first) return "before_steps";
  if (total > 0 && count >= total) return "after_steps";
  return "steps";
}

void StepClock::sample() {
  const uint64_t footprint = sources.footprint();  // outside the lock: it reads a file
  std::lock_guard<std::mutex> guard(lock);
  if (footprint == 0) return;
  auto [entry, inserted] = peaks.try_emplace(phase(), footprint);
  if (!inserted && entry->second < footprint) entry->second = footprint;
}

void StepClock::mark(int64_t step, int64_t stepTotal) {
  sample();  // the phase that is ending gets a measurement at its very end
  const TimePoint now = sources.now();
  std::lock_guard<std::mutex> guard(lock);
  if (!first) first = now;
  last = now;
  count = step;
  total = stepTotal;
}

std::map<std::string, uint64_t> StepClock::stop() {
  stopTimer();
  sample();
  std::lock_guard<std::mutex> guard(lock);
  return peaks;
}

std::map<std::string, double> StepClock::summary() const {
  const TimePoint now = sources.now();
  std::lock_guard<std::mutex> guard(lock);
  if (!first || !last) return {};
  return {{"before_steps", milliseconds(*first - t0)},
          {"steps", milliseconds(*last - *first)},
          {"after_steps", milliseconds(now - *last)},
          {"step_count", static_cast<double>(count)}};
}

}  // namespace svimage
