#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mlxprofiler {

// Where a utilisation figure comes from: the driver's own busy percentage, or the share of
// time spent outside the idle power states.
enum class GPUUtilizationBackend { deviceUtilization, ioReportResidency };

std::string rawValue(GPUUtilizationBackend backend);
std::optional<GPUUtilizationBackend> gpuUtilizationBackend(const std::string& rawValue);

// One power state of a GPU performance-state channel and the time spent in it.
struct GPUPowerState {
  std::string name;
  int64_t residency = 0;
};
using GPUStateChannel = std::vector<GPUPowerState>;

struct ResidencySplit {
  int64_t active = 0;
  int64_t total = 0;
};

// Residencies of the states, summed over the channels; states named IDLE, OFF or DOWN (in any
// letter case) are idle, states with no residency are left out. None without a channel that has
// a state.
std::optional<ResidencySplit> residencySplit(const std::vector<GPUStateChannel>& channels);
// The active share in whole percent (halves away from zero, within 0...100); 0 without a total.
int64_t activeResidencyPercent(const std::optional<ResidencySplit>& split);

// How busy the GPU is, in percent. The driver figure is the `gpu_busy_percent` that a DRM
// device publishes in sysfs; the residency source needs the platform's power-state reports,
// which this system does not have, so preferring it falls back to the driver figure.
// A machine without a GPU reads 0. Readings are serialised; never fails.
class GPUUtilizationReader {
 public:
  static constexpr const char* residencyFallbackReason =
      "libIOReport unavailable or no GPU performance-state channel; fell back to Device Utilization %";

  explicit GPUUtilizationReader(GPUUtilizationBackend preferred, std::string drmRoot = "/sys/class/drm");

  int64_t read();
  GPUUtilizationBackend backend() const { return backend_; }
  const std::optional<std::string>& fallbackReason() const { return fallbackReason_; }

 private:
  std::string matchAccelerator() const;  // the busy file of the first card that publishes one
  static std::optional<int64_t> deviceUtilization(const std::string& busyFile);

  const std::string drmRoot_;
  GPUUtilizationBackend backend_ = GPUUtilizationBackend::deviceUtilization;
  std::optional<std::string> fallbackReason_;
  std::mutex lock_;
  std::string service_;  // empty when none is held
};

}  // namespace mlxprofiler
