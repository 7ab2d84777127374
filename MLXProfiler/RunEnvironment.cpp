/*
 * Gathers the conditions that can skew a run's timings: the build type, Metal capture, the power
 * source and the sleep settings. Each question is a static function that keeps no object state.
 * The power source comes from small files under a sysfs directory, while the sleep settings come
 * from running pmset and passing its text to the parser. A failed lookup yields an empty or absent
 * value rather than an error.
 */
#include "MLXProfiler/RunEnvironment.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "MLXProfiler/ChildProcess.h"

namespace mlxprofiler {

namespace {

// A file that cannot be opened leaves the line empty, so callers' comparisons simply fail and need
// no separate existence check.
std::string firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string RunEnvironment::buildConfiguration() { return isDebugBuild() ? "Debug" : "Release"; }

// Follows NDEBUG, the macro that also removes assert, as it was set when this source file was
// compiled.
bool RunEnvironment::isDebugBuild() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

bool RunEnvironment::isMetalCaptureEnabled() {
  const char* value = std::getenv("MTL_CAPTURE_ENABLED");
  return value != nullptr && std::string(value) == "1";
}

std::optional<std::string> RunEnvironment::powerSource(const std::string& supplyRoot) {
  namespace fs = std::filesystem;
  std::error_code error;
  bool onMains = false, onBattery = false;
  // The error_code overloads keep a missing directory from throwing; the loop then ends at once
  // and the result is absent.
  for (fs::directory_iterator it(supplyRoot, error), end; !error && it != end; it.increment(error)) {
    const std::string type = firstLine(it->path() / "type");
    if ((type == "Mains" || type == "USB") && firstLine(it->path() / "online") == "1") onMains = true;
    if (type == "Battery" && firstLine(it->path() / "status") == "Discharging") onBattery = true;
  }
  // Mains wins over a discharging battery, so the order of these two checks matters when both were
  // seen.
  if (onMains) return "AC Power";
  if (onBattery) return "Battery Power";
  return std::nullopt;
}

std::map<std::string, std::string> RunEnvironment::parsePowerManagementSettings(const std::string& listing) {
  static const std::set<std::string> keys{"sleep", "displaysleep", "disksleep", "powernap", "standby", "lowpowermode"};
  std::map<std::string, std::string> settings;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> pieces;
    std::istringstream words(line);
    std::string piece;
    // Splitting on single spaces yields empty pieces for runs of spaces, which are dropped; "
    // sleep   1" becomes "sleep" and "1".
    while (std::getline(words, piece, ' ')) {
      if (!piece.empty()) pieces.push_back(piece);
    }
    if (pieces.size() < 2) continue;
    std::string key = pieces[0];
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    // A key listed twice keeps its later value; words after the second are ignored.
    if (keys.count(key)) settings[key] = pieces[1];
  }
  return settings;
}

std::map<std::string, std::string> RunEnvironment::powerManagementSettings() {
  // A failed or timed-out run is cached as an empty map too, so it is not retried in this process.
  static const std::map<std::string, std::string> cached = [] {
    const auto listing = ChildProcess::run("/usr/bin/pmset", {"-g"}, 2.0);
    return listing ? parsePowerManagementSettings(*listing) : std::map<std::string, std::string>{};
  }();
  return cached;
}

}  // namespace mlxprofiler
