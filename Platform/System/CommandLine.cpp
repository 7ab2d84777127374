#include "Platform/System/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {

CommandLine::CommandLine(int argc, char** argv) : arguments_(argv + std::min(argc, 1), argv + argc) {}

bool CommandLine::has(std::string_view flag) const {
  return std::find(arguments_.begin(), arguments_.end(), flag) != arguments_.end();
}

bool CommandLine::take(std::string_view flag) {
  const auto kept = std::remove(arguments_.begin(), arguments_.end(), flag);
  const bool found = kept != arguments_.end();
  arguments_.erase(kept, arguments_.end());
  return found;
}

void answerHelp(const CommandLine& line, std::string_view usage) {
  if (!line.has("--help")) return;
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

void refuseOptionAsOutput(std::string_view program, std::string_view path) {
  if (path.empty() || path.front() != '-') return;
  std::fprintf(stderr,
               "%.*s: will not write to %.*s, which starts with \"-\": an option mistyped or out of place? "
               "(%.*s --help lists them; write ./%.*s for such a name)\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(path.size()), path.data(),
               static_cast<int>(program.size()), program.data(), static_cast<int>(path.size()), path.data());
  std::exit(2);
}

}  // namespace platform
