#pragma once

#include <atomic>
#include <source_location>
#include <string>
#include <string_view>

#include "Platform/Logging/LogChannel.h"

namespace fluxtext {

// Diagnostic switch and line writer of the text-encoder library. Off unless a caller turns it
// on; error lines are written whatever the switch says.
struct FluxDebug {
  static inline platform::logging::LogChannel channel{platform::logging::LogStream::standardOutput, false,
                                                      platform::logging::LogLevel::debug};
  static inline std::atomic<bool>& isEnabled = channel.enabled;

  // "[File.cpp:42] message" when enabled.
  static void log(std::string_view message, std::string_view file = std::source_location::current().file_name(),
                  unsigned line = std::source_location::current().line());
  // The message alone, flushed, when enabled.
  static void info(std::string_view message);
  // "[ERROR][File.cpp:42] message", always.
  static void error(std::string_view message, std::string_view file = std::source_location::current().file_name(),
                    unsigned line = std::source_location::current().line());

  // The part after the last "/" (the whole text when there is none).
  static std::string_view lastPathComponent(std::string_view file);
};

}  // namespace fluxtext
