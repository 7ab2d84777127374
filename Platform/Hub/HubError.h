#pragma once

#include <stdexcept>
#include <string>

namespace platform::hub {

// Failures of the model-hub client. Messages name URLs and paths, never the token.
class HubError : public std::runtime_error {
 public:
  enum class Kind {
    invalidUrl,       // not an http(s) address
    transport,        // connection, time-out, truncated body
    httpStatus,       // an answer other than 200; `status()` holds it
    invalidResponse,  // a 200 answer whose body is not what was asked for
    invalidPath,      // a remote name that would leave the destination folder
    fileSystem,       // creating, writing or renaming a local file failed
    tooManyRedirects,
  };

  HubError(Kind kind, const std::string& message, int status = 0)
      : std::runtime_error(message), kind_(kind), status_(status) {}

  Kind kind() const { return kind_; }
  int status() const { return status_; }

 private:
  Kind kind_;
  int status_;
};

}  // namespace platform::hub
