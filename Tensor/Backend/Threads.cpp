// The pool behind parallelFor: persistent worker threads that spin for a short while after each
// region and then sleep on a futex, so that the next region of a token-by-token step finds them
// awake (a few microseconds to start) while an idle process uses no processor time.
//
// On a machine with more runnable threads than cores, spinning does harm: a spinning thread uses up
// its share of the processor and is then preempted in the middle of a chunk, which stalls the whole
// region. A spinner that finds it was switched out for another thread (a gap in its own clock
// readings, and the kernel's count of its involuntary switches moved) marks the pool contended for
// a while, and until then the threads sleep at once, as under a passive policy. A gap without such
// a switch is a virtual machine's host running something else on this processor for a while, which
// happens hundreds of times a second on some hosts and says nothing of this machine's threads:
// sleeping then would make every region of a step pay for waking its threads (a futex wake-up and,
// in a virtual machine, an interrupt to a halted processor: tens of microseconds).
// A woken thread wakes the next sleepers itself, so the owner pays for one wake-up, not for all.
//
// Sharing the cores with oneDNN: its primitives run on the OpenMP runtime's own threads, which the
// engines keep under the passive wait policy (they sleep as soon as a primitive ends). Before a
// primitive starts outside a region, our spinning workers go to sleep (releaseSpinningWorkers), so
// the two sets of threads never spin against each other. Our workers and the owner of a region set
// OpenMP's thread count to one for themselves while they run chunks, so a product called from
// inside a region runs on the thread that called it instead of starting a team of its own on every
// worker.
//
// One region at a time: its chunks are handed out through one atomic word that holds the region's
// tag, the number of helpers still wanted, the number of chunks and the next chunk to take. Every
// field a chunk needs is written before that word is published and read only after a chunk has
// been taken from it, so a worker that wakes late can never see half of a region, and a worker
// takes chunks only of the region it joined; the owner returns only once every chunk taken has been
// counted as done. All of it is plain atomics, which ThreadSanitizer sees.
#include "Tensor/Backend/Threads.h"

#include <linux/futex.h>
#include <omp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Tensor/Anatomy.h"
#include "Tensor/Backend/Dnnl.h"

namespace tensor::backend {

namespace {

constexpr int kMaxThreads = 256;  // four chunks each fit the hand-out word's 16-bit fields
// How long a worker looks for the next region before it sleeps, and how long the owner waits for
// the last chunks before it sleeps. Long enough to bridge what a decoding step does between its
// kernels (building the next graph, a node that runs on one thread, reading a token back): a
// worker that sleeps there makes the next region wait for its wake-up, and an owner that sleeps
// makes the last chunk's thread wake it. Short enough that the cores are free again within about a
// millisecond of the last region.
constexpr auto kWorkerSpin = std::chrono::microseconds(1000);
constexpr auto kOwnerSpin = std::chrono::microseconds(1000);
// A spinner whose consecutive clock readings are further apart than this was descheduled; the
// pool then counts as contended for kContendedFor.
constexpr auto kPreempted = std::chrono::microseconds(50);
constexpr auto kContendedFor = std::chrono::milliseconds(20);
// Sleepers each woken thread wakes in turn.
constexpr int kWakeFanOut = 2;
// Chunks per thread: a worker the OS has parked, or a chunk with more work than the others, does
// not hold up the rest; the owner's wait at the end of a region is at most about one chunk. Eight
// rather than four took the speech frame's waits between threads from 0.20 to 0.15 of its time.
constexpr int64_t kChunksPerThread = 8;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// How many times the kernel has switched this thread out for another runnable one.
long involuntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futexWake(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
inline void cpuRelax() { __builtin_ia32_pause(); }

using Clock = std::chrono::steady_clock;
int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// The hand-out word, four 16-bit fields: the region's tag (bits 48-63), helpers still wanted
// (32-47), chunks (16-31) and the next chunk (0-15).
constexpr uint64_t kField = 0xffff;
constexpr uint64_t kHelper = uint64_t{1} << 32;
constexpr uint64_t pack(uint64_t tag, uint64_t helpers, uint64_t chunks) {
  return (tag & kField) << 48 | helpers << 32 | chunks << 16;
}
constexpr uint64_t nextOf(uint64_t w) { return w & kField; }
constexpr uint64_t chunksOf(uint64_t w) { return (w >> 16) & kField; }
constexpr uint64_t helpersOf(uint64_t w) { return (w >> 32) & kField; }
constexpr uint64_t tagOf(uint64_t w) { return w >> 48; }

std::atomic<int> gThreads{0};
thread_local bool tInside = false;

}  // namespace

void prepareThisThread() {
  // Each thread takes its own allocator arena at its first allocation, 64 MiB or more of address
  // space at once: taken now, not in the middle of a request that would then find no room.
  void* volatile probe = std::malloc(1);
  std::free(probe);
  (void)detail::threadStream();
}

namespace {

// OpenMP's thread count for this thread set to one while chunks run, the caller's restored after.
class SingleThreadedProducts {
 public:
  SingleThreadedProducts() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SingleThreadedProducts() { omp_set_num_threads(saved_); }
  SingleThreadedProducts(const SingleThreadedProducts&) = delete;
  SingleThreadedProducts& operator=(const SingleThreadedProducts&) = delete;

 private:
  int saved_;
};

class Pool {
 public:
  // Runs the region on the pool when no other thread holds it; false when one does.
  bool run(int64_t n, int64_t chunks, int helpers, const std::function<void(int64_t, int64_t)>& fn) {
    if (owned_.exchange(true, std::memory_order_acquire)) return false;
    spawn(helpers);
    fn_ = &fn;
    n_ = n;
    error_ = nullptr;
    done_.store(0, std::memory_order_relaxed);
    const uint32_t region = wake_.load(std::memory_order_relaxed) + 1;
    claim_.store(pack(region, static_cast<uint64_t>(helpers), static_cast<uint64_t>(chunks)),
                 std::memory_order_release);
    wake_.store(region, std::memory_order_seq_cst);
    // Workers that are awake see the new region by themselves; sleepers are woken for the rest.
    const int asleep = sleepers_.load(std::memory_order_seq_cst);
    const int awake = workers_.load(std::memory_order_relaxed) - asleep;
    const bool wakes = asleep > 0 && helpers > awake;
    if (wakes) wakeSleepers(std::min(asleep, helpers - awake));
    {
      SingleThreadedProducts one;
      tInside = true;
      takeChunks(region & kField);
      tInside = false;
    }
    {
      const anatomy::detail::Timer waiting(anatomy::detail::Time::RegionWait);
      waitForChunks(static_cast<uint32_t>(chunks));
    }
    if (anatomy::recording()) {
      anatomy::detail::add(anatomy::detail::Count::Regions);
      if (wakes) anatomy::detail::add(anatomy::detail::Count::WakeRegions);
    }
    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    owned_.store(false, std::memory_order_release);
    if (error) std::rethrow_exception(error);
    return true;
  }

 private:
  // Takes and runs chunks of the region with this tag until none is left.
  void takeChunks(uint64_t tag) {
    for (;;) {
      uint64_t w = claim_.load(std::memory_order_acquire);
      do {
        if (tagOf(w) != tag || nextOf(w) >= chunksOf(w)) return;
      } while (!claim_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire));
      const uint64_t c = nextOf(w), chunks = chunksOf(w);
      // A chunk taken: the region is not finished, so its fields are the ones published with it.
      const int64_t n = n_;
      const int64_t begin = n * static_cast<int64_t>(c) / static_cast<int64_t>(chunks);
      const int64_t end = n * static_cast<int64_t>(c + 1) / static_cast<int64_t>(chunks);
      uint32_t finished = 1;
      try {
        if (begin < end) (*fn_)(begin, end);
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(errorMutex_);
          if (!error_) error_ = std::current_exception();
        }
        finished += skipRemaining(tag);
      }
      const uint32_t before = done_.fetch_add(finished, std::memory_order_seq_cst);
      if (before + finished == chunks && ownerWaiting_.load(std::memory_order_seq_cst) != 0) futexWake(done_, 1);
    }
  }

  // Marks the chunks nobody has taken yet as taken; returns how many.
  uint32_t skipRemaining(uint64_t tag) {
    uint64_t w = claim_.load(std::memory_order_relaxed);
    for (;;) {
      const uint64_t c = nextOf(w), chunks = chunksOf(w);
      if (tagOf(w) != tag || c >= chunks) return 0;
      if (claim_.compare_exchange_weak(w, (w & ~kField) | chunks, std::memory_order_acq_rel))
        return static_cast<uint32_t>(chunks - c);
    }
  }

  void waitForChunks(uint32_t chunks) {
    if (done_.load(std::memory_order_acquire) >= chunks) return;
    spin(kOwnerSpin, [&] { return done_.load(std::memory_order_acquire) >= chunks; });
    for (uint32_t d; (d = done_.load(std::memory_order_seq_cst)) < chunks;) {
      ownerWaiting_.store(1, std::memory_order_seq_cst);
      if (done_.load(std::memory_order_seq_cst) == d) futexWait(done_, d);
      ownerWaiting_.store(0, std::memory_order_relaxed);
    }
  }

  // Returns how many workers it started; `prepare` has each make its runtime state first.
  int spawn(int helpers, bool prepare = false) {
    if (workers_.load(std::memory_order_relaxed) >= helpers) return 0;
    std::lock_guard<std::mutex> lock(spawnMutex_);
    int started = 0;
    for (int w = workers_.load(std::memory_order_relaxed); w < helpers; ++w) {
      // The wake count before this region is published: the new worker joins it.
      try {
        std::thread([this, seen = wake_.load(std::memory_order_relaxed), prepare] { work(seen, prepare); }).detach();
      } catch (const std::system_error&) {
        break;  // no thread to be had (short of memory): the region runs on the workers there are
      }
      workers_.fetch_add(1, std::memory_order_relaxed);
      ++started;
    }
    return started;
  }

  [[noreturn]] void work(uint32_t seen, bool prepare) {
    tInside = true;
    omp_set_num_threads(1);
    // Only for startWorkers, which waits for it: a worker started by a region of a short program
    // could otherwise still be making its oneDNN stream while the program's statics are destroyed.
    if (prepare) {
      prepareThisThread();
      {
        std::lock_guard<std::mutex> lock(spawnMutex_);
        ++prepared_;
      }
      preparedChanged_.notify_all();
    }
    for (;;) {
      waitForRegion(seen);
      seen = wake_.load(std::memory_order_acquire);
      if (const auto tag = takeHelperPlace()) takeChunks(*tag);
    }
  }

  // Returns once a region later than `seen` has been published: a short spin, then a sleep.
  void waitForRegion(uint32_t seen) {
    if (spin(kWorkerSpin, [&] { return wake_.load(std::memory_order_acquire) != seen; })) return;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (wake_.load(std::memory_order_seq_cst) == seen) futexWait(wake_, seen);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    // Pass the wake-up on: each woken thread wakes up to kWakeFanOut of the sleepers still owed.
    for (int k = 0; k < kWakeFanOut; ++k) {
      int owed = wakesOwed_.load(std::memory_order_relaxed);
      while (owed > 0 && !wakesOwed_.compare_exchange_weak(owed, owed - 1, std::memory_order_relaxed)) {
      }
      if (owed <= 0) break;
      futexWake(wake_, 1);
    }
  }

  void wakeSleepers(int count) {
    wakesOwed_.store(count - 1, std::memory_order_relaxed);
    futexWake(wake_, 1);
  }

  // Spins until done() or for at most `limit`; false when it gave up. It does not spin at all while
  // the pool counts as contended, nor past a call of releaseSpinningWorkers.
  template <typename Done>
  bool spin(Clock::duration limit, const Done& done) {
    auto last = Clock::now();
    if (ticks(last) < contendedUntil_.load(std::memory_order_relaxed)) return done();
    const auto start = last;
    const long switches = involuntarySwitches();
    for (int i = 1;; ++i) {
      if (done()) return true;
      cpuRelax();
      if ((i & 15) != 0) continue;
      const auto now = Clock::now();
      if (now - last > kPreempted && involuntarySwitches() != switches) {
        contendedUntil_.store(ticks(now + kContendedFor), std::memory_order_relaxed);
        return done();
      }
      if (now - start > limit || quietAt_.load(std::memory_order_relaxed) == wake_.load(std::memory_order_relaxed))
        return done();
      last = now;
    }
  }

 public:
  // Starts workers until `helpers` run and returns once each has made its own runtime state.
  void startWorkers(int helpers) {
    std::unique_lock<std::mutex> lock(spawnMutex_);
    const int before = prepared_;
    lock.unlock();
    const int started = spawn(helpers, true);
    lock.lock();
    preparedChanged_.wait(lock, [&] { return prepared_ >= before + started; });
  }

  // No spinning until the next region is published.
  void releaseSpinners() { quietAt_.store(wake_.load(std::memory_order_relaxed), std::memory_order_relaxed); }

 private:
  // A region wants only as many helpers as it has chunks for; the rest go back to waiting.
  // Returns the tag of the region joined.
  std::optional<uint64_t> takeHelperPlace() {
    uint64_t w = claim_.load(std::memory_order_acquire);
    for (;;) {
      if (helpersOf(w) == 0 || nextOf(w) >= chunksOf(w)) return std::nullopt;
      if (claim_.compare_exchange_weak(w, w - kHelper, std::memory_order_acq_rel, std::memory_order_acquire))
        return tagOf(w);
    }
  }

  std::atomic<bool> owned_{false};
  std::atomic<uint64_t> claim_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<uint32_t> ownerWaiting_{0};
  std::atomic<uint32_t> wake_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<int> workers_{0};
  std::atomic<int> wakesOwed_{0};
  std::atomic<uint32_t> quietAt_{~uint32_t{0}};
  std::atomic<int64_t> contendedUntil_{0};
  std::mutex spawnMutex_;
  std::condition_variable preparedChanged_;
  int prepared_ = 0;  // workers that made their runtime state when they started, under spawnMutex_
  std::mutex errorMutex_;
  const std::function<void(int64_t, int64_t)>* fn_ = nullptr;
  int64_t n_ = 0;
  std::exception_ptr error_;
};

// Never destroyed: its workers sleep through the process's exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

int threadCount() {
  int n = gThreads.load(std::memory_order_relaxed);
  if (n <= 0) {
    n = std::clamp(omp_get_max_threads(), 1, kMaxThreads);
    gThreads.store(n, std::memory_order_relaxed);
  }
  return n;
}

void setThreadCount(int n) {
  n = std::clamp(n, 1, kMaxThreads);
  gThreads.store(n, std::memory_order_relaxed);
  omp_set_num_threads(n);
}

bool insideParallelRegion() { return tInside; }

void startWorkers() { pool().startWorkers(threadCount() - 1); }

void releaseSpinningWorkers() {
  if (!tInside) pool().releaseSpinners();
}

void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const int threads = threadCount();
  if (n <= grain || threads == 1 || tInside) {
    fn(0, n);
    return;
  }
  const int64_t chunks = std::min<int64_t>(kChunksPerThread * threads, n / grain);
  if (chunks <= 1) {
    fn(0, n);
    return;
  }
  const int helpers = static_cast<int>(std::min<int64_t>(threads, chunks)) - 1;
  if (pool().run(n, chunks, helpers, fn)) return;
  // Another thread's region holds the pool: the same chunks, one after another, on this thread.
  SingleThreadedProducts one;
  tInside = true;
  try {
    for (int64_t c = 0; c < chunks; ++c) {
      const int64_t begin = n * c / chunks, end = n * (c + 1) / chunks;
      if (begin < end) fn(begin, end);
    }
  } catch (...) {
    tInside = false;
    throw;
  }
  tInside = false;
}

}  // namespace tensor::backend
