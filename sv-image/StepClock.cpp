#include "sv-image/StepClock.h"

#include "Platform/System/ProcessInfo.h"

#include <algorithm>
#include <new>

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
  timerRunning = ::pthread_create(&timer, nullptr, &StepClock::runTimer, this) == 0;
  // No thread to be had (short of memory): the request runs on, sampled at its steps only.
  if (!timerRunning) sample();
}

void* StepClock::runTimer(void* clock) {
  auto& self = *static_cast<StepClock*>(clock);
  std::unique_lock<std::mutex> guard(self.timerLock);
  while (!self.timerStopping) {
    guard.unlock();
    self.sample();
    guard.lock();
    self.timerWake.wait_for(guard, self.sources.interval, [&] { return self.timerStopping; });
  }
  return nullptr;
}

StepClock::~StepClock() { stopTimer(); }

void StepClock::stopTimer() {
  if (!timerRunning) return;
  {
    std::lock_guard<std::mutex> guard(timerLock);
    timerStopping = true;
  }
  timerWake.notify_all();
  ::pthread_join(timer, nullptr);
  timerRunning = false;
}

size_t StepClock::phase() const {
  if (!first) return 0;
  if (total > 0 && count >= total) return 2;
  return 1;
}

void StepClock::sample() {
  const uint64_t footprint = sources.footprint();  // outside the lock: it reads a file
  std::lock_guard<std::mutex> guard(lock);
  uint64_t& peak = peaks[phase()];
  peak = std::max(peak, footprint);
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
  std::map<std::string, uint64_t> measured;
  try {
    for (size_t p = 0; p < 3; ++p)
      if (peaks[p] != 0) measured[kPhases[p]] = peaks[p];
  } catch (const std::bad_alloc&) {
    // No room for the summary: a failed request's stop does not fail again.
  }
  return measured;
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
