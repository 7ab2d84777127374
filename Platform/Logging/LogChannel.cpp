#include "Platform/Logging/LogChannel.h"

#include <cstdio>

#include "Platform/Logging/DiagnosticWriter.h"

namespace platform::logging {

void LogChannel::write(std::string_view line) const {
  if (stream_ == LogStream::standardOutput) {
    // Anything a library left in stdio's buffer first, so lines keep their order with it.
    std::fflush(stdout);
    DiagnosticWriter::standardOutput().write(line);
    return;
  }
  DiagnosticWriter::standardError().write(line);
}

}  // namespace platform::logging
