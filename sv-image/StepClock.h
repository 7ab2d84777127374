#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace svimage {

// Measures one gen request: the durations before, during and after the reported steps, and the
// highest memory footprint sampled in each of those phases (every 50 ms and at every step).
class StepClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // Where the clock reads the time and the footprint; tests give their own. An interval of
  // zero takes no timed samples.
  struct Sources {
    std::function<TimePoint()> now;
    std::function<uint64_t()> footprint;
    std::chrono::milliseconds interval{50};

    static Sources system();
  };

  // Starts sampling at once.
  explicit StepClock(TimePoint t0, Sources sources = Sources::system());
  ~StepClock();

  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;

  // Reports the step just finished; safe from any thread.
  void mark(int64_t step, int64_t total);

  // Ends the timed sampling, takes one last sample and returns the per-phase peaks. Calling it
  // again only takes one more sample.
  std::map<std::string, uint64_t> stop();

  // "before_steps", "steps", "after_steps" in milliseconds and "step_count"; empty when no
  // step was reported.
  std::map<std::string, double> summary() const;

 private:
  void sample();
  const char* phase() const;  // with the lock held
  void stopTimer();

  const TimePoint t0;
  const Sources sources;

  mutable std::mutex lock;
  std::optional<TimePoint> first;
  std::optional<TimePoint> last;
  int64_t count = 0;
  int64_t total = 0;
  std::map<std::string, uint64_t> peaks;

  // The sampling timer: a thread that wakes every interval until told to stop.
  std::thread timer;
  std::mutex timerLock;
  std::condition_variable timerWake;
  bool timerStopping = false;
};

}  // namespace svimage
