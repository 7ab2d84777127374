#pragma once
// The error a call throws, for a test that expects one case of a module's error type: none when
// the call returns; an exception of another type passes through.
#include <optional>
#include <utility>

namespace testsupport {

template <class Error, class Call>
std::optional<Error> thrownError(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// Its kind.
template <class Error, class Call>
auto thrownKind(Call&& call) -> std::optional<decltype(std::declval<const Error&>().kind())> {
  const std::optional<Error> error = thrownError<Error>(std::forward<Call>(call));
  if (!error) return std::nullopt;
  return error->kind();
}

}  // namespace testsupport
