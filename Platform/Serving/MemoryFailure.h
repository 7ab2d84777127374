#pragma once

#include <exception>
#include <optional>
#include <string>

namespace platform::serving {

// The text both engines give a request that could not get its memory: "not enough memory: " and
// what could not be had. Memory counts as not had for std::bad_alloc (the array library's
// OutOfMemory says how much) and for a system error of ENOMEM or EAGAIN (a thread the system
// could not start); none for any other failure.
std::optional<std::string> memoryFailureText(const std::exception& error);

// Whether the error is such a failure (nothing allocated to tell).
bool isMemoryFailure(const std::exception& error);
bool isMemoryFailure(const std::exception_ptr& error);

}  // namespace platform::serving
