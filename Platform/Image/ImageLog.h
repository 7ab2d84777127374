#pragma once

#include "Platform/Logging/Logger.h"

namespace platform {

// What the image libraries say about the files they decode, in the log's format on standard error:
// why a file was refused (notice) and their warnings about files that still decode (debug; real
// files carry many harmless oddities). A file that decodes cleanly gives no line.
struct ImageLog {
  static inline logging::LogChannel channel{logging::LogStream::standardError, true, logging::LogLevel::notice};
  static const logging::Logger png;
  static const logging::Logger jpeg;
  static const logging::Logger tiff;
};

}  // namespace platform
