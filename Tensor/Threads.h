#pragma once
// The threads the array library computes on.

namespace tensor {

// Starts them now: OpenMP's team, on which oneDNN's primitives run, and the library's own pool,
// and returns once each has made its own runtime state (allocator arena, OpenMP's settings, oneDNN
// stream). The engines call it at start-up because the OpenMP runtime ends the process when it
// cannot start a thread or allocate a thread's settings; with all of it there from the start, a
// request short of memory never needs any of it and fails on its own instead.
void startThreads();

}  // namespace tensor
