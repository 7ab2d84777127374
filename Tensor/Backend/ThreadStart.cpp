#include <omp.h>

#include <cstdint>

#include "Tensor/Backend/Threads.h"
#include "Tensor/Threads.h"

namespace tensor {

void startThreads() {
  const int threads = backend::threadCount();
  // libgomp allocates a thread's own settings the first time it changes them (a product's primitive
  // is made with one thread) and ends the process when that allocation fails: they are made now.
  omp_set_num_threads(omp_get_max_threads());
  // OpenMP keeps a team's threads for later regions of no more threads.
#pragma omp parallel num_threads(threads)
  { (void)omp_get_thread_num(); }
  // Enough chunks to spawn every helper of the pool.
  backend::parallelFor(int64_t(threads) * 4, 1, [](int64_t, int64_t) {});
}

}  // namespace tensor
