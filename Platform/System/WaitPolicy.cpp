#include "Platform/System/WaitPolicy.h"

#include <unistd.h>

#include <cstdlib>

namespace platform {

void ensurePassiveWaitPolicy(char** argv) {
  // Spinning pool threads keep whole cores busy between parallel regions and while the engine
  // waits for its next request, stealing them from the desktop and from concurrent products.
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || argv == nullptr || argv[0] == nullptr) return;
  if (setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace platform
