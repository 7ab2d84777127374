/*
 * Writes each message to standard error as one flushed line while ernieVerbose is on.
 */
#include "sv-image/Ernie/ErnieLog.h"

#include <cstdio>

namespace svimage {

void ernieLog(const std::string& message) {
  if (!ernieVerbose.load(std::memory_order_relaxed)) return;
  // Assembled first so that prefix, text and newline go out in a single fwrite.
  std::string line = "[ernie] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace svimage
