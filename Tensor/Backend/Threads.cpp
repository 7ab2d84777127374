// The process's one thread pool is the OpenMP runtime that oneDNN is built on, so our row kernels and
// oneDNN's primitives share the same threads and never oversubscribe the cores.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#if defined(SV_TSAN)
#include <thread>
#include <vector>
#endif

#include "Tensor/Backend/Kernels.h"

namespace tensor::backend {

namespace {
std::atomic<int> gThreads{0};
#if defined(SV_TSAN)
thread_local bool tInsidePool = false;
bool insideParallelRegion() { return tInsidePool || omp_in_parallel(); }
#else
bool insideParallelRegion() { return omp_in_parallel(); }
#endif
}  // namespace

int threadCount() {
  int n = gThreads.load(std::memory_order_relaxed);
  if (n <= 0) {
    n = std::max(1, omp_get_max_threads());
    gThreads.store(n, std::memory_order_relaxed);
  }
  return n;
}

void setThreadCount(int n) {
  n = std::max(1, n);
  gThreads.store(n, std::memory_order_relaxed);
  omp_set_num_threads(n);
}

void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  grain = std::max<int64_t>(1, grain);
  const int threads = threadCount();
  // Nested calls (from inside a parallel kernel) run inline on the calling thread.
  if (n <= grain || threads == 1 || insideParallelRegion()) {
    fn(0, n);
    return;
  }
  // A few chunks per thread, handed out as threads become free: a thread the OS has parked (the
  // machine may be shared) or a chunk with more work (causal attention) does not hold up the rest.
  // Chunk boundaries depend only on (n, grain, thread count), so per-chunk results are reproducible.
  const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>(int64_t{4} * threads, n / grain));
  std::exception_ptr error;
  std::mutex errorMutex;
  auto runChunk = [&](int64_t c) {
    const int64_t begin = n * c / chunks;
    const int64_t end = n * (c + 1) / chunks;
    try {
      if (begin < end) fn(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> lock(errorMutex);
      if (!error) error = std::current_exception();
    }
  };
#if defined(SV_TSAN)
  // ThreadSanitizer cannot see the uninstrumented OpenMP runtime's synchronisation, so in that
  // build the same chunks go to plain threads it does see.
  std::atomic<int64_t> next{0};
  auto work = [&] {
    tInsidePool = true;
    for (int64_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) runChunk(c);
    tInsidePool = false;
  };
  std::vector<std::thread> helpers;
  for (int64_t t = 1; t < std::min<int64_t>(threads, chunks); ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();
#else
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast <int>(std::min <int64_t>(threads, chunks)))
  for (int64_t c = 0; c < chunks; ++c) runChunk(c);
#endif
  if (error) std::rethrow_exception(error);
}

}  // namespace tensor::backend
