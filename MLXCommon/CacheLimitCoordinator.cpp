/*
 * Caps the array library's buffer cache for as long as leases are held. Acquiring stores a ceiling
 * under a fresh id, releasing erases it, and both then recompute the limit to apply. One mutex
 * guards the ceilings, the baseline and the last applied limit. The getter and setter callbacks
 * run with that mutex held, so they must not call back into the coordinator.
 */
#include "MLXCommon/CacheLimitCoordinator.h"

#include <unistd.h>

#include <algorithm>

#include "Tensor/Memory.h"

namespace mlxcommon {

int64_t MLXCacheLimitPolicy::defaultCeiling(int64_t physicalMemoryBytes) {
  constexpr int64_t kGiB = int64_t(1) << 30;
  // The branches meet at 8 GiB, where a quarter is also 2 GiB; 6 GiB gives 1.5 GiB.
  if (physicalMemoryBytes >= 8 * kGiB) return 2 * kGiB;
  return std::max<int64_t>(0, physicalMemoryBytes / 4);
}

int64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure; the 0 given then makes acquireDefault hand out no lease.
  return pages > 0 && size > 0 ? int64_t(pages) * int64_t(size) : 0;
}

std::shared_ptr<MLXCacheLimitCoordinator> MLXCacheLimitCoordinator::create(GetLimit getLimit, SetLimit setLimit) {
  return std::shared_ptr<MLXCacheLimitCoordinator>(
      new MLXCacheLimitCoordinator(std::move(getLimit), std::move(setLimit)));
}

MLXCacheLimitCoordinator& MLXCacheLimitCoordinator::shared() {
  static const std::shared_ptr<MLXCacheLimitCoordinator> instance =
      create([] { return int64_t(tensor::memory::cacheLimit()); },
             [](int64_t limit) { tensor::memory::setCacheLimit(size_t(std::max<int64_t>(0, limit))); });
  return *instance;
}

std::unique_ptr<MLXCacheLimitCoordinator::Lease> MLXCacheLimitCoordinator::acquire(int64_t ceiling) {
  if (ceiling < 0) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  if (ceilings_.empty()) {
    const int64_t current = getLimit_();
    baselineLimit_ = current;
    appliedLimit_ = current;
  }
  const uint64_t id = nextId_++;
  ceilings_[id] = ceiling;
  updateLimit();
  return std::make_unique<Lease>(shared_from_this(), id);
}

std::unique_ptr<MLXCacheLimitCoordinator::Lease> MLXCacheLimitCoordinator::acquireDefault(
    std::optional<int64_t> physicalMemory) {
  const int64_t ceiling = MLXCacheLimitPolicy::defaultCeiling(physicalMemory.value_or(physicalMemoryBytes()));
  if (ceiling == 0) return nullptr;
  return acquire(ceiling);
}

bool MLXCacheLimitCoordinator::idle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ceilings_.empty() && !baselineLimit_ && !appliedLimit_;
}

void MLXCacheLimitCoordinator::release(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  if (ceilings_.erase(id) == 0) return;
  updateLimit();
  // Forgetting both values makes the next first lease read the limit afresh.
  if (ceilings_.empty()) {
    baselineLimit_.reset();
    appliedLimit_.reset();
  }
}

void MLXCacheLimitCoordinator::updateLimit() {
  // With baseline 10 and applied 4, an outside change to 7 makes 7 the baseline; a ceiling of 4 is
  // then set again, and the last release restores 7, not 10.
  const int64_t current = getLimit_();
  int64_t base;
  if (!appliedLimit_ || current != *appliedLimit_) {
    // Somebody else changed the limit since the coordinator last set it: that is the new baseline.
    baselineLimit_ = current;
    base = current;
  } else {
    base = baselineLimit_.value_or(current);
  }
  int64_t target = base;
  if (!ceilings_.empty()) {
    int64_t smallest = ceilings_.begin()->second;
    for (const auto& [id, c] : ceilings_) smallest = std::min(smallest, c);
    if (smallest < base) target = smallest;
  }
  if (target != current) setLimit_(target);
  appliedLimit_ = target;
}

void MLXCacheLimitCoordinator::Lease::release() {
  if (!coordinator_) return;
  // The local pointer keeps the coordinator alive through the call, since this lease may hold the
  // last reference.
  auto coordinator = std::move(coordinator_);
  coordinator_.reset();
  coordinator->release(id_);
}

}  // namespace mlxcommon
