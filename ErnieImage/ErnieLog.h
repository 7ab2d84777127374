#pragma once
// The pipeline's "[ernie] " diagnostic lines on standard error, written only when ernieChannel is
// on (the image engine switches it from --verbose at start-up, then only reads it).
#include <atomic>
#include <string>

#include "Platform/Logging/LogChannel.h"

namespace ernie {

// An inline constant-initialised static, so the engine can switch it without linking the pipeline.
inline platform::logging::LogChannel ernieChannel{platform::logging::LogStream::standardError, false,
                                                  platform::logging::LogLevel::debug};
inline std::atomic<bool>& ernieVerbose = ernieChannel.enabled;

void ernieLog(const std::string& message);

}  // namespace ernie
