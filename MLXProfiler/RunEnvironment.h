#pragma once

#include <map>
#include <optional>
#include <string>

namespace mlxprofiler {

// The conditions a run's timings were taken under.
struct RunEnvironment {
  static std::string buildConfiguration();  // "Release", or "Debug" with assertions on
  static bool isDebugBuild();
  // MTL_CAPTURE_ENABLED is exactly "1"; read at every call.
  static bool isMetalCaptureEnabled();
  // "AC Power" or "Battery Power" from the kernel's power supplies; none on a machine that
  // reports none (a server, a container).
  static std::optional<std::string> powerSource(const std::string& supplyRoot = "/sys/class/power_supply");
  // The sleep-related power-management settings, read once per process; empty where the
  // settings tool does not exist.
  static std::map<std::string, std::string> powerManagementSettings();
  // The six sleep-related keys of the settings tool's "-g" listing.
  static std::map<std::string, std::string> parsePowerManagementSettings(const std::string& listing);
};

}  // namespace mlxprofiler
