#pragma once
// Parameter memory of a network and dropping it; random initialisation that leaves the process's
// random state alone.

#include <cstdint>
#include <functional>

#include "Tensor/NN/Module.h"
#include "Tensor/Random.h"

namespace mlxcommon {

// Bytes of every array in the module's parameter tree.
int64_t parameterMemoryBytes(const tensor::nn::Module& module);
// Replaces every parameter with an empty int32 array, then empties the buffer cache.
void clearParameters(tensor::nn::Module& module);

// Runs `work` with a private random state seeded 0: what it draws is the same on every run, and the
// process's own state is neither read nor advanced.
template <typename F>
auto withThrowawayRandomState(F&& work) -> decltype(work()) {
  tensor::random::KeyScope scope(uint64_t(0));
  return work();
}

}  // namespace mlxcommon
