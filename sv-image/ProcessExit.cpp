#include "sv-image/ProcessExit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace svimage {

void exitProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  // Not fflush(nullptr): that takes the lock of stdin, which the reader holds while it waits.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace svimage
