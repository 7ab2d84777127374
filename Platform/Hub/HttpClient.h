#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Platform/Hub/HubEndpoint.h"

namespace platform::hub {

struct HttpResponse {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last response's
  std::string finalUrl;
};

// Bytes received so far and expected in total (0 when unknown).
using ByteProgress = std::function<void(int64_t received, int64_t total)>;

// GET requests over libcurl. Redirects are followed here, not by curl, so that the bearer token
// goes only to the origin it belongs to: it is attached when a request's scheme, host and port
// equal `tokenOrigin`, and only over https or to a loopback host.
class HttpClient {
 public:
  struct Options {
    std::optional<std::string> bearerToken;
    std::optional<Origin> tokenOrigin;
    long requestTimeoutSeconds = 60;     // connect and stall limit
    long transferTimeoutSeconds = 3600;  // whole transfer
    int maxRedirects = 10;
  };

  HttpClient() : HttpClient(Options{}) {}
  explicit HttpClient(Options options);

  // Any status is returned; transport failures throw HubError.
  HttpResponse get(const std::string& url) const;

  // Streams a 200 body into a temporary file beside `destination` and renames it over the
  // destination once complete. Any other status leaves nothing behind and is returned with the
  // body (at most 64 KiB) in the response; transport and file errors throw HubError.
  HttpResponse download(const std::string& url, const std::filesystem::path& destination,
                        const ByteProgress& progress = {}) const;

  bool sendsTokenTo(const std::string& url) const;

 private:
  Options options_;
};

// Percent-encodes each "/"-separated segment (RFC 3986 unreserved characters stay).
std::string encodePath(const std::string& path);

}  // namespace platform::hub
