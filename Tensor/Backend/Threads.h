#pragma once
// The process's one thread pool for the library's own kernels. oneDNN's primitives run on the
// OpenMP runtime's threads; a product called from inside one of our regions runs on the thread
// that called it (see Threads.cpp for how the two share the cores).
#include <cstdint>
#include <functional>

namespace tensor::backend {

// Threads a region may use: the OpenMP default (OMP_NUM_THREADS or the cores this process may
// run on) until set. Setting it also sets oneDNN's thread count on the calling thread.
int threadCount();
void setThreadCount(int n);  // for benchmarks and tests

// Calls fn(begin, end) over [0, n) in chunks of at least `grain` indices, at most eight per thread.
// Work of no more than one grain runs on the calling thread, and a region wakes only as many
// threads as it has chunks, so `grain` is the amount of work that pays for waking a thread.
// The chunk boundaries depend only on n, grain and threadCount(), so results that depend on them
// are the same from run to run; which thread runs a chunk is not fixed.
// A call from inside a region (or while another thread's region holds the pool) runs on the
// calling thread: nested regions as fn(0, n), the other as the same chunks one after another.
// The first exception a chunk throws is rethrown here once the chunks already started are done;
// the chunks not yet started are skipped.
void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

// Starts every worker a region can use (threadCount() - 1) and returns once each has made its own
// runtime state (prepareThisThread), so that none is made later, short of memory.
void startWorkers();

// Makes the calling thread's runtime state that would otherwise be made at its first use: its
// allocator arena, its oneDNN stream. OpenMP's own state for the thread is made by the caller
// (its thread count set once, or the thread being one of a team).
void prepareThisThread();

// True on a pool thread and on a caller while its region runs.
bool insideParallelRegion();

// Called before work that runs on other threads (a oneDNN primitive on OpenMP's): the pool's
// workers that are spinning for the next region go to sleep now instead of competing with them
// for the cores. Does nothing inside a region, where such work runs on the calling thread.
void releaseSpinningWorkers();

}  // namespace tensor::backend
