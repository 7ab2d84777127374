#pragma once

#include <string>

#include "Platform/Logging/Logger.h"

namespace audio {

using platform::logging::Logger;
using platform::logging::LogLevel;

// The speech library's log categories. Lines go to standard error (never standard output, which
// belongs to the engines' protocols) as "subsystem[category] level: message".
struct AudioLog {
  static inline platform::logging::LogChannel channel{platform::logging::LogStream::standardError, true,
                                                      LogLevel::info};
  static const Logger modelLoading;
  static const Logger inference;
  static const Logger download;
  static const Logger pipeline;

  // Stands in for a value that came from a request (text, language, speaker name): such values
  // are never written to the log.
  static std::string privateValue(const std::string& value) { return Logger::privateValue(value); }

  // Lines below this level are dropped; debug lines are dropped by default.
  static void setMinimumLevel(LogLevel level) { channel.minimum.store(level); }
  static LogLevel minimumLevel() { return channel.minimum.load(); }
};

}  // namespace audio
