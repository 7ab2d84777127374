/*
 * Turns a log level into its lower-case name.
 */
#include "Platform/Logging/LogLevel.h"

namespace platform::logging {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  // Reached only by a value outside the enumerators; verbose equals debug and returns above.
  return "info";
}

}  // namespace platform::logging
