#pragma once
// Memory figures of the compute device, a free-memory estimate with a fixed headroom, and the
// wired-memory limit (kept as a value on the CPU).

#include <cstdint>
#include <functional>
#include <optional>

namespace mlxcommon {

struct MetalBudget {
  static constexpr int64_t kHeadroomBytes = 268435456;  // 256 MiB

  // Absent when the device reports no recommended working set.
  static std::optional<int64_t> availableBytes();
  static int64_t totalMemory();
  static int64_t maxRecommendedWorkingSet();
  static int64_t activeMemory();
  // Sets the wired limit to fraction × the recommended working set; returns the previous limit.
  static int64_t pinMemory(double fraction);
  static int64_t unpinMemory();
  static bool canFit(int64_t modelBytes);

  // The estimate from given figures (the device's are read by availableBytes()).
  static std::optional<int64_t> availableBytes(int64_t workingSet, int64_t active);
};

}  // namespace mlxcommon
