#include "Platform/Hub/HttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Hub/Sha256.h"

namespace fs = std::filesystem;

namespace platform::hub {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr size_t kErrorBodyLimit = 64 * 1024;

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// State of one request attempt: where the body goes and what the headers said.
struct Attempt {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string memoryBody;
  FILE* file = nullptr;  // receives a 200 body when set
  bool toFile = false;
  int64_t received = 0;
  const ByteProgress* progress = nullptr;
  const std::function<bool()>* shouldAbort = nullptr;
  const std::function<bool()>* clientAbort = nullptr;
  const std::function<void(int64_t)>* onReceived = nullptr;
  int64_t maxBodyBytes = -1;
  Sha256* hasher = nullptr;  // fed with a body that goes to the file
  bool oversized = false;
  bool anyStatusToFile = false;
  bool writeFailed = false;
  bool bodyToFile() const { return toFile && (status == 200 || (anyStatusToFile && !isRedirectStatus(status))); }
  static bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 100 Continue, say): start afresh.
    a->headers.clear();
    auto space = line.find(' ');
    a->status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    a->headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t n = size * count;
  if (a->bodyToFile()) {
    if (a->maxBodyBytes >= 0 && a->received + static_cast<int64_t>(n) > a->maxBodyBytes) {
      a->oversized = true;
      return 0;
    }
    if (a->hasher) a->hasher->update(data, n);
    if (std::fwrite(data, 1, n, a->file) != n) {
      a->writeFailed = true;
      return 0;
    }
  } else if (a->toFile) {
    size_t room = kErrorBodyLimit > a->memoryBody.size() ? kErrorBodyLimit - a->memoryBody.size() : 0;
    a->memoryBody.append(data, std::min(n, room));
  } else {
    if (a->maxBodyBytes >= 0 && static_cast<int64_t>(a->memoryBody.size() + n) > a->maxBodyBytes) {
      a->oversized = true;
      return 0;
    }
    a->memoryBody.append(data, n);
  }
  a->received += static_cast<int64_t>(n);
  if (a->onReceived && *a->onReceived) (*a->onReceived)(static_cast<int64_t>(n));
  return n;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  if (a->shouldAbort && *a->shouldAbort && (*a->shouldAbort)()) return 1;
  if (a->clientAbort && *a->clientAbort && (*a->clientAbort)()) return 1;
  if (a->progress && *a->progress && a->bodyToFile()) (*a->progress)(now, total);
  return 0;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct CurlHandle {
  CURL* h;
  CurlHandle() : h(curl_easy_init()) {}
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(Options options) : options_(std::move(options)) { globalInit(); }

bool HttpClient::sendsTokenTo(const std::string& url) const {
  if (!options_.bearerToken || !options_.tokenOrigin) return false;
  auto origin = originOf(url);
  if (!origin || !(*origin == *options_.tokenOrigin)) return false;
  return origin->scheme == "https" || isLoopbackHost(origin->host);
}

namespace {

// Runs one GET to completion, following redirects; `attempt` is reset for every hop.
HttpResponse perform(const HttpClient& client, const HttpClient::Options& options, const HttpClient::Request& request,
                     const std::string& startUrl, Attempt& attempt, const std::function<void()>& resetBody) {
  const long stallLimit = request.requestTimeoutSeconds.value_or(options.requestTimeoutSeconds);
  const long transferLimit = request.transferTimeoutSeconds.value_or(options.transferTimeoutSeconds);
  attempt.shouldAbort = &request.shouldAbort;
  attempt.clientAbort = &options.shouldAbort;
  attempt.onReceived = &request.onReceived;
  attempt.maxBodyBytes = request.maxBodyBytes;
  std::string url = startUrl;
  for (int hop = 0;; ++hop) {
    if (!originOf(url)) throw HubError(HubError::Kind::invalidUrl, "Invalid URL: " + url);
    // A stop asked for between hops (or before the first) is not left to the transfer's poll.
    for (const auto* abort : {&request.shouldAbort, &options.shouldAbort})
      if (*abort && (*abort)()) throw HubError(HubError::Kind::aborted, "Request to " + url + " was stopped");
    CurlHandle curl;
    if (!curl.h) throw HubError(HubError::Kind::transport, "Could not start an HTTP request");
    HeaderList headers;
    if (client.sendsTokenTo(url))
      headers.list = curl_slist_append(headers.list, ("Authorization: Bearer " + *options.bearerToken).c_str());
    for (const auto& line : request.headers) headers.list = curl_slist_append(headers.list, line.c_str());
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    attempt.status = 0;
    attempt.headers.clear();
    attempt.memoryBody.clear();
    attempt.received = 0;
    attempt.oversized = false;
    resetBody();

    curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT, stallLimit);
    curl_easy_setopt(curl.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.h, CURLOPT_LOW_SPEED_TIME, stallLimit);
    curl_easy_setopt(curl.h, CURLOPT_TIMEOUT, transferLimit);
    curl_easy_setopt(curl.h, CURLOPT_USERAGENT, "sv-engines-hub/1");
    curl_easy_setopt(curl.h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl.h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl.h, CURLOPT_HEADERDATA, &attempt);
    curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, &attempt);
    curl_easy_setopt(curl.h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl.h, CURLOPT_XFERINFODATA, &attempt);
    curl_easy_setopt(curl.h, CURLOPT_NOPROGRESS, 0L);
    if (headers.list) curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = curl_easy_perform(curl.h);
    if (attempt.writeFailed) throw HubError(HubError::Kind::fileSystem, "Could not write the body of " + url);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      throw HubError(HubError::Kind::aborted, "Request to " + url + " was stopped", 0, static_cast<int>(rc));
    long status = 0;
    curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_WRITE_ERROR && attempt.oversized) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
      throw HubError(HubError::Kind::transport, "Request to " + url + " failed: " + detail, 0, static_cast<int>(rc));
    }
    attempt.status = static_cast<int>(status);
    if (isRedirect(attempt.status)) {
      char* next = nullptr;
      curl_easy_getinfo(curl.h, CURLINFO_REDIRECT_URL, &next);
      if (next) {
        if (hop + 1 > options.maxRedirects)
          throw HubError(HubError::Kind::tooManyRedirects, "Too many redirects from " + startUrl);
        url = next;
        continue;
      }
    }
    HttpResponse response;
    response.status = attempt.status;
    response.body = std::move(attempt.memoryBody);
    response.headers = std::move(attempt.headers);
    response.finalUrl = url;
    response.oversized = attempt.oversized;
    return response;
  }
}

}  // namespace

HttpResponse HttpClient::get(const std::string& url) const { return get(url, Request{}); }

HttpResponse HttpClient::get(const std::string& url, const Request& request) const {
  Attempt attempt;
  return perform(*this, options_, request, url, attempt, [] {});
}

HttpResponse HttpClient::download(const std::string& url, const fs::path& destination,
                                  const ByteProgress& progress) const {
  return download(url, destination, progress, Request{});
}

HttpResponse HttpClient::download(const std::string& url, const fs::path& destination, const ByteProgress& progress,
                                  const Request& request) const {
  using platform::files::FileError;
  // A unique temporary per download, hidden, so that a listing of the folder never takes it for
  // the file being fetched; removed on every failure.
  std::optional<platform::files::AtomicFile> file;
  FILE* stream = nullptr;
  try {
    file.emplace(destination.string(), platform::files::TemporaryName::hiddenUnique);
    stream = file->stream();
  } catch (const FileError&) {
    throw HubError(HubError::Kind::fileSystem, "Cannot create a temporary file beside " + destination.string());
  }

  // An announced size bounds the body: a longer one is stopped where it passes it.
  Request bounded = request;
  if (request.expectedSize && (bounded.maxBodyBytes < 0 || bounded.maxBodyBytes > *request.expectedSize))
    bounded.maxBodyBytes = std::max<int64_t>(*request.expectedSize, 0);
  std::optional<Sha256> hasher;
  if (request.expectedSha256) hasher.emplace();

  Attempt attempt;
  attempt.file = stream;
  attempt.toFile = true;
  attempt.progress = &progress;
  attempt.anyStatusToFile = request.fileForAnyStatus;
  attempt.hasher = hasher ? &*hasher : nullptr;
  HttpResponse response = perform(*this, options_, bounded, url, attempt, [&] {
    std::fflush(stream);
    if (::ftruncate(file->descriptor(), 0) != 0 || std::fseek(stream, 0, SEEK_SET) != 0) attempt.writeFailed = true;
    if (hasher) hasher->reset();
  });
  if (response.status != 200 && !request.fileForAnyStatus) return response;
  const std::string where = destination.string();
  if (response.oversized) {
    if (!request.expectedSize) return response;  // nothing kept
    throw HubError(HubError::Kind::invalidResponse, where + ": the hub sent more than the " +
                                                        std::to_string(*request.expectedSize) + " bytes announced");
  }
  if (request.expectedSize && attempt.received != *request.expectedSize)
    throw HubError(HubError::Kind::invalidResponse, where + ": the hub sent " + std::to_string(attempt.received) +
                                                        " bytes, " + std::to_string(*request.expectedSize) +
                                                        " were announced");
  if (hasher) {
    const std::string actual = hasher->hexDigest();
    if (actual != *request.expectedSha256)
      throw HubError(HubError::Kind::invalidResponse,
                     where + ": checksum mismatch: expected " + *request.expectedSha256 + ", got " + actual);
  }
  try {
    file->commit();
  } catch (const FileError& e) {
    if (e.kind() == FileError::Kind::write)
      throw HubError(HubError::Kind::fileSystem, "Could not write " + destination.string());
    throw HubError(HubError::Kind::fileSystem,
                   "Could not move the download into " + destination.string() + ": " + e.reason());
  }
  // However the transfer's last reports fell, the caller hears of the whole body in place.
  if (progress) progress(attempt.received, attempt.received);
  return response;
}

std::string encodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace platform::hub
