#pragma once
// The threads the array library computes on.

namespace tensor {

// Starts them now: OpenMP's team, on which oneDNN's primitives run, and the library's own pool.
// The engines call it at start-up because the OpenMP runtime ends the process when it cannot
// start a thread; with the threads there from the start, a request short of memory never needs a
// new one and fails on its own instead.
void startThreads();

}  // namespace tensor
