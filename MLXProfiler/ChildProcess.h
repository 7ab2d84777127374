#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mlxprofiler {

// Runs programs directly (no shell), so arguments are passed on as they are.
struct ChildProcess {
  // The program's standard output, or none when it cannot start, outlives the timeout (it is
  // then terminated) or writes something that is not UTF-8. Standard error is discarded.
  static std::optional<std::string> run(const std::string& executable, const std::vector<std::string>& arguments,
                                        double timeoutSeconds);
  // The first executable file of that name in the directories of PATH.
  static std::optional<std::string> findOnPath(const std::string& name);
};

}  // namespace mlxprofiler
