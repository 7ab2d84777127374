#pragma once

#include "Platform/Logging/Logger.h"

namespace mlxprofiler {

// The profiler's few diagnostics go to standard error, never to an engine's protocol stream.
struct ProfilerLog {
  static inline platform::logging::LogChannel channel{platform::logging::LogStream::standardError, true,
                                                      platform::logging::LogLevel::notice};
  static const platform::logging::Logger environment;
};

}  // namespace mlxprofiler
