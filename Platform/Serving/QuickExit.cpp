#include "Platform/Serving/QuickExit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Platform/Files/LiveTemporaries.h"

namespace platform::serving {

void quickExit(int code) {
  std::cout.flush();
  std::cerr.flush();
  // Not fflush(nullptr): that would wait for the lock of any stream a blocked thread holds.
  std::fflush(stdout);
  std::fflush(stderr);
  files::LiveTemporaries::removeForExit();
  std::_Exit(code);
}

}  // namespace platform::serving
