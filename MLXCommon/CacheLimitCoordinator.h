#pragma once
// Leases on the array library's buffer-cache limit. While leases are held the applied limit is the
// smallest requested ceiling, never above the limit in force before the first lease; when the last
// lease goes, that earlier limit comes back.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace mlxcommon {

struct MLXCacheLimitPolicy {
  // 2 GiB from 8 GiB of physical memory up, a quarter of it below, 0 for a negative size.
  static int64_t defaultCeiling(int64_t physicalMemoryBytes);
};

class MLXCacheLimitCoordinator : public std::enable_shared_from_this<MLXCacheLimitCoordinator> {
 public:
  class Lease {
   public:
    Lease(std::shared_ptr<MLXCacheLimitCoordinator> coordinator, uint64_t id)
        : coordinator_(std::move(coordinator)), id_(id) {}
    ~Lease() { release(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Gives the ceiling back; a second call does nothing.
    void release();

   private:
    std::shared_ptr<MLXCacheLimitCoordinator> coordinator_;
    uint64_t id_;
  };

  using GetLimit = std::function<int64_t()>;
  using SetLimit = std::function<void(int64_t)>;

  static std::shared_ptr<MLXCacheLimitCoordinator> create(GetLimit getLimit, SetLimit setLimit);
  // The process-wide coordinator over the array library's buffer-cache limit.
  static MLXCacheLimitCoordinator& shared();

  // Absent for a negative ceiling.
  std::unique_ptr<Lease> acquire(int64_t ceiling);
  // The default ceiling for this much memory (the machine's physical memory when absent); no lease
  // when that ceiling is 0.
  std::unique_ptr<Lease> acquireDefault(std::optional<int64_t> physicalMemoryBytes = std::nullopt);

  bool idle() const;

 private:
  MLXCacheLimitCoordinator(GetLimit getLimit, SetLimit setLimit)
      : getLimit_(std::move(getLimit)), setLimit_(std::move(setLimit)) {}
  void release(uint64_t id);
  void updateLimit();  // with the lock held

  mutable std::mutex lock_;
  GetLimit getLimit_;
  SetLimit setLimit_;
  std::map<uint64_t, int64_t> ceilings_;
  std::optional<int64_t> baselineLimit_;
  std::optional<int64_t> appliedLimit_;
  uint64_t nextId_ = 1;
};

using CacheLimitLease = std::unique_ptr<MLXCacheLimitCoordinator::Lease>;

// Physical memory as the operating system reports it.
int64_t physicalMemoryBytes();

}  // namespace mlxcommon
