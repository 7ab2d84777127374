/*
 * Tells exceptions that mean a lack of memory from others and words a message for them. The
 * reference overload holds the rule; the other two functions ask it, so they agree.
 */
#include "Platform/Serving/MemoryFailure.h"

#include <cerrno>
#include <new>
#include <system_error>

namespace platform::serving {

bool isMemoryFailure(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return true;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const int code = system->code().value();
    // Error numbers are compared only in these two categories, since another category may give the
    // same number a different meaning.
    if (system->code().category() == std::generic_category() || system->code().category() == std::system_category())
      return code == ENOMEM || code == EAGAIN;
  }
  return false;
}

bool isMemoryFailure(const std::exception_ptr& error) {
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isMemoryFailure(e);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> memoryFailureText(const std::exception& error) {
  if (!isMemoryFailure(error)) return std::nullopt;
  const std::string prefix = "not enough memory: ";
  const std::string what = error.what();
  // The standard text says nothing of the cause, so plainer words replace it; a derived class's
  // own text is kept.
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr && what == std::bad_alloc().what())
    return prefix + "an allocation failed";
  return prefix + what;
}

}  // namespace platform::serving
