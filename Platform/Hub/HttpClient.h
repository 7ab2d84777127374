#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Hub/HubEndpoint.h"

namespace platform::hub {

struct HttpResponse {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last response's
  std::string finalUrl;
  // get() with a body limit: the body went past it, so the transfer was stopped there.
  bool oversized = false;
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
    // Polled with every request's own check (at least once a second): true stops the transfer
    // with HubError Kind::aborted. A caller's cancel reaches a long download through it.
    std::function<bool()> shouldAbort;
  };

  // What one request adds to the client's options.
  struct Request {
    std::vector<std::string> headers;  // "Name: value" lines, sent on every hop (Range, say)
    // Polled while the transfer runs (at least once a second); true stops it with HubError
    // Kind::aborted.
    std::function<bool()> shouldAbort;
    // Called with the size of every piece of body as it arrives, on the transfer's thread.
    std::function<void(int64_t bytes)> onReceived;
    // A body longer than this stops the transfer and sets `oversized` (-1: no limit); download()
    // then keeps nothing.
    int64_t maxBodyBytes = -1;
    // download(): what a listing announced. A body of another length, or whose SHA-256 (lower-case
    // hexadecimal) differs, is discarded before the rename and fails with HubError
    // Kind::invalidResponse; a longer one is stopped where it passes the size.
    std::optional<int64_t> expectedSize;
    std::optional<std::string> expectedSha256;
    std::optional<long> requestTimeoutSeconds;  // overrides the client's stall limit
    std::optional<long> transferTimeoutSeconds;
    // download(): keep the body of any answer in the file (a 206 range, an error page), not only
    // of a 200.
    bool fileForAnyStatus = false;
    // download() with an expectedSize: the bytes of a transfer that breaks off or is stopped stay
    // beside the destination, with the validator the server gave, and the next download of the
    // same URL asks only for the rest while the server's file is unchanged (PartialDownload.h).
    bool resumable = false;
  };

  HttpClient() : HttpClient(Options{}) {}
  explicit HttpClient(Options options);

  // Any status is returned; transport failures throw HubError.
  HttpResponse get(const std::string& url) const;
  HttpResponse get(const std::string& url, const Request& request) const;

  // Streams a 200 body into a temporary file beside `destination` and renames it over the
  // destination once complete (and, with `expectedSize` or `expectedSha256`, verified). Any
  // other status leaves nothing behind and is returned with the body (at most 64 KiB) in the
  // response; transport, verification and file errors throw HubError. `progress` hears the bytes
  // as they arrive, and once more with the whole body when the file has taken its name.
  HttpResponse download(const std::string& url, const std::filesystem::path& destination,
                        const ByteProgress& progress = {}) const;
  HttpResponse download(const std::string& url, const std::filesystem::path& destination, const ByteProgress& progress,
                        const Request& request) const;

  bool sendsTokenTo(const std::string& url) const;

 private:
  // download() of a resumable request; none when no partial file can be made beside the
  // destination (the download then goes on without one). `again`: the second try, after the
  // server refused the range.
  std::optional<HttpResponse> resumingDownload(const std::string& url, const std::filesystem::path& destination,
                                               const ByteProgress& progress, const Request& request, bool again) const;

  Options options_;
};

// Percent-encodes each "/"-separated segment (RFC 3986 unreserved characters stay).
std::string encodePath(const std::string& path);

}  // namespace platform::hub
