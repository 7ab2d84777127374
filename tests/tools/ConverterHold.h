#pragma once
// A converter started held at a stage of its work (SV_TEST_HOLD_CONVERTER: it makes a file there
// and waits until the file is removed or a signal ends it), and the wait for it to get there.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/sv-audio/ChildProcess.h"

namespace converterhold {

inline std::unique_ptr<testprocess::Child> startHeld(const std::string& program, const std::vector<std::string>& args,
                                                     const std::string& stage, const std::filesystem::path& marker,
                                                     const std::string& errorPath = {}) {
  ::setenv("SV_TEST_HOLD_CONVERTER", (stage + ":" + marker.string()).c_str(), 1);
  auto child = std::make_unique<testprocess::Child>(program, args, std::vector<std::string>{}, std::vector<int>{},
                                                    errorPath);
  ::unsetenv("SV_TEST_HOLD_CONVERTER");
  return child;
}

// Whether the process has ended (a zombie counts).
inline bool ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t name = stat.rfind(')');
  return name == std::string::npos || stat.compare(name + 2, 1, "Z") == 0;
}

// Waits until the converter holds (it has made `marker`); false when it ended first or a minute
// passed.
inline bool holds(pid_t pid, const std::filesystem::path& marker) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(marker)) return true;
    if (ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace converterhold
