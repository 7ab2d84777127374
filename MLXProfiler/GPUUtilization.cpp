/*
 * Turns GPU load into a percentage in two ways. The free functions sum power-state residencies and
 * reduce them to an active share. The reader polls a busy file found under the DRM root, keeps its
 * path between calls and looks for another once it stops giving a number.
 */
#include "MLXProfiler/GPUUtilization.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace mlxprofiler {

std::string rawValue(GPUUtilizationBackend backend) {
  return backend == GPUUtilizationBackend::ioReportResidency ? "ioReportResidency" : "deviceUtilization";
}

// Exact, case-sensitive inverse of rawValue; other text gives nullopt.
std::optional<GPUUtilizationBackend> gpuUtilizationBackend(const std::string& raw) {
  if (raw == "deviceUtilization") return GPUUtilizationBackend::deviceUtilization;
  if (raw == "ioReportResidency") return GPUUtilizationBackend::ioReportResidency;
  return std::nullopt;
}

std::optional<ResidencySplit> residencySplit(const std::vector<GPUStateChannel>& channels) {
  ResidencySplit split;
  bool found = false;
  for (const auto& channel : channels) {
    if (channel.empty()) continue;
    // Set before the residencies are looked at, so a channel whose states are all at zero still
    // yields a 0/0 split, not nullopt.
    found = true;
    for (const auto& state : channel) {
      if (state.residency < 1) continue;
      split.total += state.residency;
      std::string name = state.name;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
      if (name != "IDLE" && name != "OFF" && name != "DOWN") split.active += state.residency;
    }
  }
  if (!found) return std::nullopt;
  return split;
}

int64_t activeResidencyPercent(const std::optional<ResidencySplit>& split) {
  // Guards the division: both a missing split and a zero total end here. With active 1 and total 8
  // the share is 12.5, which rounds to 13.
  if (!split || split->total < 1) return 0;
  const double percent = std::round(double(split->active) / double(split->total) * 100);
  return std::clamp<int64_t>(static_cast<int64_t>(percent), 0, 100);
}

GPUUtilizationReader::GPUUtilizationReader(GPUUtilizationBackend preferred, std::string drmRoot)
    : drmRoot_(std::move(drmRoot)) {
  // Only the reason records the preference; backend_ keeps its deviceUtilization default either
  // way.
  if (preferred == GPUUtilizationBackend::ioReportResidency) fallbackReason_ = residencyFallbackReason;
  service_ = matchAccelerator();
}

int64_t GPUUtilizationReader::read() {
  std::lock_guard<std::mutex> guard(lock_);
  // An earlier search may have found nothing, so each reading tries again.
  if (service_.empty()) service_ = matchAccelerator();
  if (service_.empty()) return 0;
  if (const auto figure = deviceUtilization(service_)) return *figure;
  // The held file gave no number, so the cards are searched once more before settling for 0.
  service_ = matchAccelerator();
  if (service_.empty()) return 0;
  return deviceUtilization(service_).value_or(0);
}

std::string GPUUtilizationReader::matchAccelerator() const {
  namespace fs = std::filesystem;
  std::error_code error;
  std::vector<std::string> cards;
  // A missing or unreadable root sets the error and ends the loop with no cards.
  for (fs::directory_iterator it(drmRoot_, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Cards only, not their connectors ("card0-HDMI-A-1").
    if (name.size() > 4 && name.rfind("card", 0) == 0 &&
        std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      cards.push_back(it->path().string());
    }
  }
  // Directory order is unspecified; sorting makes the choice repeatable. The order is by text, so
  // card10 comes before card2.
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    const std::string busyFile = card + "/device/gpu_busy_percent";
    // A trial read: a card counts only if its file parses as a number now.
    if (deviceUtilization(busyFile)) return busyFile;
  }
  return "";
}

std::optional<int64_t> GPUUtilizationReader::deviceUtilization(const std::string& busyFile) {
  std::ifstream in(busyFile);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  size_t used = 0;
  try {
    const long long value = std::stoll(text, &used);
    // Only blanks may follow the number: "42 " gives 42, "42%" gives nullopt.
    if (used == 0 || text.find_first_not_of(" \t\r", used) != std::string::npos) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    // stoll throws on text without a number and on values out of range.
    return std::nullopt;
  }
}

}  // namespace mlxprofiler
