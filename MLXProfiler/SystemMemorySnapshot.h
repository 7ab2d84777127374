#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace mlxprofiler {

// How the machine's physical memory is divided at one instant, in bytes.
struct SystemMemorySnapshot {
  int64_t anonymousBytes = 0;
  int64_t compressorOccupiedBytes = 0;  // the compressed swap cache's pool (zswap)
  int64_t compressorStoredBytes = 0;    // what that pool holds, uncompressed
  int64_t wiredBytes = 0;               // memory that is never paged out
  int64_t fileBackedBytes = 0;
  int64_t speculativeBytes = 0;  // read-ahead pages not yet used; Linux does not count them apart
  int64_t freeBytes = 0;
  std::optional<int64_t> swapUsedBytes;
  std::optional<int64_t> swapTotalBytes;
  std::optional<int64_t> memoryStatusLevel;  // percent of memory still available

  double anonymousMB() const { return double(anonymousBytes) / 1048576.0; }
  double compressorOccupiedMB() const { return double(compressorOccupiedBytes) / 1048576.0; }
  double compressorStoredMB() const { return double(compressorStoredBytes) / 1048576.0; }
  double wiredMB() const { return double(wiredBytes) / 1048576.0; }
  double fileBackedMB() const { return double(fileBackedBytes) / 1048576.0; }
  double speculativeMB() const { return double(speculativeBytes) / 1048576.0; }
  double freeMB() const { return double(freeBytes) / 1048576.0; }
  std::optional<double> swapUsedMB() const;
  std::optional<double> compressionRatio() const;

  // The kernel's /proc/meminfo text; none without a MemTotal line.
  static std::optional<SystemMemorySnapshot> fromMeminfo(const std::string& text);

  // Optional figures are left out when absent; reading requires the seven byte counts.
  nlohmann::json toJson() const;
  static std::optional<SystemMemorySnapshot> fromJson(const nlohmann::json& object);
  bool operator==(const SystemMemorySnapshot&) const = default;
};

}  // namespace mlxprofiler
