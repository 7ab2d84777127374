#include <omp.h>

#include "Tensor/Backend/Threads.h"
#include "Tensor/Threads.h"

namespace tensor {

void startThreads() {
  const int threads = backend::threadCount();
  // libgomp allocates a thread's own settings the first time it changes them (a product's primitive
  // is made with one thread) and ends the process when that allocation fails: they are made now.
  omp_set_num_threads(omp_get_max_threads());
  // OpenMP keeps a team's threads for later regions of no more threads; each of them, this one
  // included, makes its own runtime state while it is in the team.
#pragma omp parallel num_threads(threads)
  { backend::prepareThisThread(); }
  backend::startWorkers();
}

}  // namespace tensor
