#include "Platform/Serving/MemoryFailure.h"

#include <cerrno>
#include <new>
#include <system_error>

namespace platform::serving {

std::optional<std::string> memoryFailureText(const std::exception& error) {
  const std::string prefix = "not enough memory: ";
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
    const std::string what = error.what();
    return prefix + (what == std::bad_alloc().what() ? std::string("an allocation failed") : what);
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const int code = system->code().value();
    if (system->code().category() == std::generic_category() || system->code().category() == std::system_category())
      if (code == ENOMEM || code == EAGAIN) return prefix + system->what();
  }
  return std::nullopt;
}

}  // namespace platform::serving
