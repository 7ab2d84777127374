/*
 * Runs a converter's work and turns a thrown std::exception into one diagnostic line and a
 * non-zero exit status; other exception types pass through.
 */
#include "tools/Checkpoints/ToolRun.h"

#include <exception>

#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/System/CommandLine.h"

namespace checkpoints {

int runTool(std::string_view usage, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    const std::string_view program = platform::programOf(usage);
    // The program name is a view without a terminating null, so its length is passed.
    platform::logging::printDiagnostic("%.*s: %s\n", static_cast<int>(program.size()), program.data(), e.what());
    return 1;
  }
  return 0;
}

}  // namespace checkpoints
