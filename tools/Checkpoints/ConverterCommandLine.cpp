/*
 * Turns a converter's argv into checked positional arguments: help is answered first, then
 * --verbose is taken out, then the remaining arguments are counted and examined as paths.
 */
#include "tools/Checkpoints/ConverterCommandLine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Logging/ProgressLog.h"
#include "Platform/System/CommandLine.h"

namespace checkpoints {

std::vector<std::string> converterArguments(int argc, char** argv, std::string_view usage,
                                            std::initializer_list<size_t> counts) {
  platform::CommandLine line(argc, argv);
  platform::answerHelp(line, usage);
  // Has to come before the count below, or the flag would be counted as a path.
  platform::logging::ProgressLog::channel.enabled.store(line.take("--verbose"));
  const std::vector<std::string>& args = line.arguments();
  const std::string_view first = usage.substr(0, usage.find('\n'));
  if (std::find(counts.begin(), counts.end(), args.size()) == counts.end()) {
    platform::logging::printDiagnostic("%.*s (see --help)\n", static_cast<int>(first.size()), first.data());
    std::exit(2);
  }
  for (const std::string& path : args) platform::refuseEmptyPath(usage, path);
  // Reads the last argument, so `counts` must not admit 0.
  platform::refuseOptionAsOutput(platform::programOf(usage), args.back());
  return args;
}

}  // namespace checkpoints
