/*
 * Holds a program's arguments and provides the early exits of a command-line tool: help ends with
 * status 0, or 1 if it cannot be written, and a refused path ends with 2. The messages draw the
 * program's name from the usage text or take it from the caller.
 */
#include "Platform/System/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {

// Skips the program name: argc 3 keeps two arguments, and argc 0 gives an empty range instead of
// one that starts past its end.
CommandLine::CommandLine(int argc, char** argv) : arguments_(argv + std::min(argc, 1), argv + argc) {}

bool CommandLine::has(std::string_view flag) const {
  return std::find(arguments_.begin(), arguments_.end(), flag) != arguments_.end();
}

bool CommandLine::take(std::string_view flag) {
  // remove moves the arguments to keep to the front and returns their new end; it equals the old
  // end only when nothing matched.
  const auto kept = std::remove(arguments_.begin(), arguments_.end(), flag);
  const bool found = kept != arguments_.end();
  arguments_.erase(kept, arguments_.end());
  return found;
}

void answerHelp(const CommandLine& line, std::string_view usage) {
  if (!line.has("--help")) return;
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  // The flush shows whether buffered text really got out, so a full disk gives status 1.
  std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

std::string_view programOf(std::string_view usage) {
  constexpr std::string_view lead = "usage: ";
  if (usage.substr(0, lead.size()) != lead) return {};
  const std::string_view rest = usage.substr(lead.size());
  // "usage: tool [file]" gives "tool"; without a space or line feed the whole rest is the name.
  // The result points into usage and lives no longer than its text.
  return rest.substr(0, rest.find_first_of(" \n"));
}

void refuseEmptyPath(std::string_view usage, std::string_view path) {
  if (!path.empty()) return;
  const std::string_view program = programOf(usage), first = usage.substr(0, usage.find('\n'));
  std::fprintf(stderr,
               "%.*s: an empty path names no file or folder (write . for the current folder)\n%.*s (see --help)\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(first.size()), first.data());
  std::exit(2);
}

void refuseOptionAsOutput(std::string_view program, std::string_view path) {
  // The empty check guards front(), which needs at least one character. A lone "-" is refused too.
  if (path.empty() || path.front() != '-') return;
  std::fprintf(stderr,
               "%.*s: will not write to %.*s, which starts with \"-\": an option mistyped or out of place? "
               "(%.*s --help lists them; write ./%.*s for such a name)\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(path.size()), path.data(),
               static_cast<int>(program.size()), program.data(), static_cast<int>(path.size()), path.data());
  std::exit(2);
}

}  // namespace platform
