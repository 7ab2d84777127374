/*
 * Turns what a block prints into lines that tests can search. It redirects stdout and swaps the
 * process-wide minimum log level for the duration of the block, then splits the captured text at
 * newlines. The search helpers match a part of a line or a whole line.
 */
#pragma once
// The FLUX.2 diagnostic lines a block of code prints, at a chosen level.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Flux2Core/Utils/Flux2Debug.h"

namespace flux2::testing {

template <typename F>
std::vector<std::string> logLines(F&& block, Flux2Debug::Level level = Flux2Debug::Level::info) {
  // The level is global, so both exits put it back, or later tests would print at this one's
  // level.
  const auto saved = Flux2Debug::minLevel.load();
  Flux2Debug::minLevel = level;
  ::testing::internal::CaptureStdout();
  try {
    block();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    Flux2Debug::minLevel = saved;
    throw;
  }
  std::istringstream in(::testing::internal::GetCapturedStdout());
  Flux2Debug::minLevel = saved;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline size_t countWith(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace flux2::testing
