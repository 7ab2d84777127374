/*
 * Estimates how much device memory is still free, and sets or clears the wired limit.
 */
#include "MLXCommon/MetalBudget.h"

#include <algorithm>

#include "Tensor/Memory.h"

namespace mlxcommon {

std::optional<int64_t> MetalBudget::availableBytes(int64_t workingSet, int64_t active) {
  if (workingSet == 0) return std::nullopt;
  // A 1 GiB working set with 512 MiB active leaves 256 MiB after the headroom; overuse gives 0,
  // not a negative figure.
  return std::max<int64_t>(0, workingSet - active - kHeadroomBytes);
}

std::optional<int64_t> MetalBudget::availableBytes() {
  return availableBytes(maxRecommendedWorkingSet(), activeMemory());
}

int64_t MetalBudget::totalMemory() { return int64_t(tensor::memory::deviceInfo().memorySize); }

int64_t MetalBudget::maxRecommendedWorkingSet() {
  return int64_t(tensor::memory::deviceInfo().maxRecommendedWorkingSetSize);
}

int64_t MetalBudget::activeMemory() { return int64_t(tensor::memory::activeMemory()); }

int64_t MetalBudget::pinMemory(double fraction) {
  const auto limit = int64_t(fraction * double(maxRecommendedWorkingSet()));
  // Clamping comes before the cast because a negative value would wrap to a huge size_t.
  return int64_t(tensor::memory::setWiredLimit(size_t(std::max<int64_t>(0, limit))));
}

int64_t MetalBudget::unpinMemory() { return int64_t(tensor::memory::setWiredLimit(0)); }

bool MetalBudget::canFit(int64_t modelBytes) {
  const auto available = availableBytes();
  // Without an estimate any model counts as fitting.
  return !available || *available >= modelBytes;
}

}  // namespace mlxcommon
