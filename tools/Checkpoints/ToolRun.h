#pragma once
// The end of a converter's or demo writer's main: its work, and a failure told as the others tell it.
#include <functional>
#include <string_view>

namespace checkpoints {

// Runs `work` and returns the exit status: 0 once it returns; 1 when it throws, after a line
// "<program>: <what the error says>" on standard error, the program named by `usage` ("usage:
// <program> …").
int runTool(std::string_view usage, const std::function<void()>& work);

}  // namespace checkpoints
