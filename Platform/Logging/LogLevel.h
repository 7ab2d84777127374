#pragma once

#include <cstdint>

namespace platform::logging {

// Levels from least to most severe. verbose is the image libraries' name for debug.
enum class LogLevel : uint8_t { debug = 0, verbose = debug, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

// "debug", "info", "notice", "warning", "error" or "fault".
const char* levelName(LogLevel level);

}  // namespace platform::logging
