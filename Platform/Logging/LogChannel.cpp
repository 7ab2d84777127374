#include "Platform/Logging/LogChannel.h"

#include <unistd.h>

#include <cstdio>

namespace platform::logging {

void LogChannel::write(std::string_view line) const {
  if (stream_ == LogStream::standardOutput) {
    // Through stdio, so lines keep their order with anything else printed there.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace platform::logging
