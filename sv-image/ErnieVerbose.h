#pragma once

#include <atomic>

#include "Platform/Logging/LogChannel.h"

namespace svimage {

// The ERNIE pipeline's diagnostic channel: on from --verbose at start-up, then read only. Its
// lines go to standard error as "[ernie] " + message.
inline platform::logging::LogChannel ernieChannel{platform::logging::LogStream::standardError, false,
                                                  platform::logging::LogLevel::debug};
inline std::atomic<bool>& ernieVerbose = ernieChannel.enabled;

}  // namespace svimage
