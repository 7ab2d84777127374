/*
 * Fills each draw with bytes from the kernel's getrandom, so no seed or state is kept between
 * draws.
 */
#include "Flux2Core/Training/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace flux2 {

SystemRandom::result_type SystemRandom::operator()() {
  result_type value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all eight are filled.
  while (filled < sizeof value) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("The system random source failed");
    }
    filled += size_t(got);
  }
  return value;
}

}  // namespace flux2
