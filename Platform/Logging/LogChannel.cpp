/*
 * Passes a finished line to the process-wide writer of the channel's stream, without consulting
 * shows.
 */
#include "Platform/Logging/LogChannel.h"

#include "Platform/Logging/DiagnosticWriter.h"

namespace platform::logging {

void LogChannel::write(std::string_view line) const {
  if (stream_ == LogStream::standardOutput)
    outputDiagnostic(line);
  else
    DiagnosticWriter::standardError().write(line);
}

}  // namespace platform::logging
