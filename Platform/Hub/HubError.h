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
    aborted,  // the caller's abort check stopped the transfer
  };

  HubError(Kind kind, const std::string& message, int status = 0, int transportCode = 0)
      : std::runtime_error(message), kind_(kind), status_(status), transportCode_(transportCode) {}

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  // libcurl's CURLcode of a transport failure (0 otherwise).
  int transportCode() const { return transportCode_; }

 private:
  Kind kind_;
  int status_;
  int transportCode_;
};

}  // namespace platform::hub
