#pragma once

#include <atomic>

namespace svimage {

// The ERNIE pipeline's diagnostic switch: set once at start-up from --verbose, read afterwards.
// When set, ERNIE diagnostics go to standard error as lines "[ernie] " + message.
inline std::atomic<bool> ernieVerbose{false};

}  // namespace svimage
