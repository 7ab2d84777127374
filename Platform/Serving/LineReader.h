#pragma once

#include <functional>
#include <string>

namespace platform::serving {

// Request lines from a descriptor (standard input): each line without its line feed or
// carriage return and line feed; empty lines are dropped, a line of blanks is kept. Lines are
// read whole, whatever their length; a last line without a line feed still counts.
struct LineReader {
  // Calls `onLine` for every line until it answers false or the input ends (or fails), then
  // returns whether the input ended.
  static bool run(int descriptor, const std::function<bool(std::string&&)>& onLine);
};

}  // namespace platform::serving
