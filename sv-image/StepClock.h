#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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
  // Takes one footprint; allocates nothing, so that the timer's thread never does.
  void sample();
  size_t phase() const;  // with the lock held: an index into kPhases
  void stopTimer();

  static constexpr const char* kPhases[3] = {"before_steps", "steps", "after_steps"};

  const TimePoint t0;
  const Sources sources;

  mutable std::mutex lock;
  std::optional<TimePoint> first;
  std::optional<TimePoint> last;
  int64_t count = 0;
  int64_t total = 0;
  uint64_t peaks[3] = {0, 0, 0};  // per phase; 0 while none was measured

  // The sampling timer: a thread that wakes every interval until told to stop. A plain POSIX
  // thread: std::thread frees its start state on the new thread, and that first free gives the
  // thread an allocator arena of its own, 64 MiB of address space taken in the middle of a request
  // that may be short of it; this one allocates nothing.
  static void* runTimer(void* clock);
  pthread_t timer{};
  bool timerRunning = false;
  std::mutex timerLock;
  std::condition_variable timerWake;
  bool timerStopping = false;
};

}  // namespace svimage
