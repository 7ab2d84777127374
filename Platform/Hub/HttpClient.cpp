/*
 * Fetches http and https URLs with libcurl, into memory or into a file that takes its final name
 * after the size and checksum checks. Every request goes through perform(), which runs one curl
 * transfer per redirect hop and shares an Attempt with the curl callbacks: onHeader fills in the
 * status and headers, onBody uses them to choose where the bytes go, and onProgress reports and
 * polls for a stop. download() tries resumingDownload() first when the request allows it, and
 * falls back to a fresh temporary when no partial file can be opened. HTTP error statuses come
 * back as responses; broken transfers, stops and failed checks are thrown as HubError.
 */
#include "Platform/Hub/HttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Hub/PartialDownload.h"
#include "Platform/Hub/Sha256.h"

namespace fs = std::filesystem;

namespace platform::hub {

namespace {

// Runs curl's process-wide set-up once, however many clients are built and on whatever threads.
// The constructor calls it, so it is done before perform() makes its first handle.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The most that is kept of an answer that was meant for a file but does not fill it, such as the
// page of a 404: 65,536 bytes. What follows is read and dropped.
constexpr size_t kErrorBodyLimit = 64 * 1024;

// Changes ASCII letters only, whatever the locale. Header names are case-insensitive, so they are
// stored this way and looked up as "etag" or "content-range".
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips the line end along with the blanks, as curl hands header lines over with their CRLF: "
// abc\r\n" becomes "abc". Text of nothing but blanks gives "".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// State of one request attempt: where the body goes and what the headers said.
struct Attempt {
  // Set by onHeader while the transfer runs, since bodyToFile() needs it before the first body
  // byte; perform() sets it again from curl at the end.
  int status = 0;
  // Keys are in lower case; a header that is sent twice keeps its last value.
  std::map<std::string, std::string> headers;
  std::string memoryBody;
  FILE* file = nullptr;  // receives a 200 body when set
  bool toFile = false;
  // Body bytes taken from the current answer, without `offset`; the dropped part of a long error
  // page counts too.
  int64_t received = 0;
  const ByteProgress* progress = nullptr;
  // The callbacks are borrowed from the request and the client's options, which must outlive the
  // transfer. Either pointer may be null and either function empty.
  const std::function<bool()>* shouldAbort = nullptr;
  const std::function<bool()>* clientAbort = nullptr;
  const std::function<void(int64_t)>* onReceived = nullptr;
  // Negative means no limit. It does not apply to an error page in a download, which
  // kErrorBodyLimit bounds instead.
  int64_t maxBodyBytes = -1;
  Sha256* hasher = nullptr;  // fed with a body that goes to the file
  bool oversized = false;
  bool anyStatusToFile = false;
  // Not cleared between hops by perform(), so that a failure in its resetBody callback, which runs
  // after the other fields are cleared, is still seen once the transfer ends.
  bool writeFailed = false;
  // A resumed download: a 206 answer fills the file too.
  bool acceptsPartial = false;
  // Called before the first bytes of the answer that fills the file, its status and headers
  // known; false stops the transfer (`stopped`).
  std::function<bool(Attempt&)> onFileBody;
  // Lets onFileBody run once per answer, not once per chunk; cleared for every hop.
  bool fileBodyStarted = false;
  bool stopped = false;
  int64_t offset = 0;  // bytes in the file before this answer's, for the progress
  // Decides by the status, so it means something only after the status line has arrived. A
  // redirect's body never goes to the file, even when any status may fill it.
  bool bodyToFile() const {
    return toFile &&
           (status == 200 || (acceptsPartial && status == 206) || (anyStatusToFile && !isRedirectStatus(status)));
  }
  static bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }
};

// Called by curl for one header line at a time, the status line and the closing blank line
// included; the blank line has no colon and falls through. Any return value but the full length
// would make curl fail the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a 100 Continue, say): start afresh.
    a->headers.clear();
    // In "HTTP/1.1 200 OK" the first space is at 8, and the number is read from 9: 200.
    auto space = line.find(' ');
    a->status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    // Splits at the first colon, so a value with colons of its own, such as a time of day, stays
    // whole.
    a->headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

// Takes one chunk of the body. Returning 0 for a chunk that is not empty makes curl stop with
// CURLE_WRITE_ERROR; the flag set just before (`stopped`, `oversized` or `writeFailed`) tells
// perform() why.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t n = size * count;
  if (a->bodyToFile()) {
    // This comes before the limit is tested, because onFileBody may lower maxBodyBytes to what is
    // left of a resumed file.
    if (!a->fileBodyStarted) {
      a->fileBodyStarted = true;
      if (a->onFileBody && !a->onFileBody(*a)) {
        a->stopped = true;
        return 0;
      }
    }
    // Tested before writing, so the file never grows past the limit: with 90 of 100 bytes
    // received, a chunk of 20 is refused whole and `received` stays 90.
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
    // With 65,000 bytes held, a chunk of 1,000 has room for 536. The full count is still returned,
    // so the transfer runs to its end and the caller gets the status with the shortened page.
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
  // Told the size of this chunk, not a running total, and for every body, error pages and
  // redirects included.
  if (a->onReceived && *a->onReceived) (*a->onReceived)(static_cast<int64_t>(n));
  return n;
}

// Curl calls this repeatedly, also while no data comes in, so a stop is noticed on a stalled
// connection. A return of 1 ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  if (a->shouldAbort && *a->shouldAbort && (*a->shouldAbort)()) return 1;
  if (a->clientAbort && *a->clientAbort && (*a->clientAbort)()) return 1;
  // Only a body that fills the file is reported. When 600 bytes were kept and 100 of the remaining
  // 400 have come, the caller hears 700 of 1000; a total of 0 means that the size is unknown.
  if (a->progress && *a->progress && a->bodyToFile())
    (*a->progress)(a->offset + now, total > 0 ? a->offset + total : 0);
  return 0;
}

// The same statuses as Attempt::isRedirectStatus. The two must agree: one keeps a redirect's body
// out of the file, the other follows it.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Owns one curl handle; `h` is null when curl could not make one, which perform() checks before
// using it.
struct CurlHandle {
  CURL* h;
  CurlHandle() : h(curl_easy_init()) {}
  ~CurlHandle() {
    if (h) curl_easy_cleanup(h);
  }
};

// Owns the request's header lines. Curl keeps the pointer and copies nothing, so the list must
// live until the transfer is over.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(Options options) : options_(std::move(options)) { globalInit(); }

// The token goes out only to the very origin it was given for, and then only over https or to a
// loopback host. perform() asks again at every hop, so a redirect to another origin goes without
// it.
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
  // A value in the request wins over the client's. This one bounds both the connecting and a
  // silence in mid-transfer, the next one a whole transfer; each hop gets them anew.
  const long stallLimit = request.requestTimeoutSeconds.value_or(options.requestTimeoutSeconds);
  const long transferLimit = request.transferTimeoutSeconds.value_or(options.transferTimeoutSeconds);
  attempt.shouldAbort = &request.shouldAbort;
  attempt.clientAbort = &options.shouldAbort;
  attempt.onReceived = &request.onReceived;
  attempt.maxBodyBytes = request.maxBodyBytes;
  std::string url = startUrl;
  for (int hop = 0;; ++hop) {
    // Checked on every hop, so a redirect to something that has no origin is refused like a bad
    // first URL.
    if (!originOf(url)) throw HubError(HubError::Kind::invalidUrl, "Invalid URL: " + url);
    // A stop asked for between hops (or before the first) is not left to the transfer's poll.
    for (const auto* abort : {&request.shouldAbort, &options.shouldAbort})
      if (*abort && (*abort)()) throw HubError(HubError::Kind::aborted, "Request to " + url + " was stopped");
    // A new handle and header list for every hop, so nothing set for one host, the Authorization
    // line above all, carries over to the next.
    CurlHandle curl;
    if (!curl.h) throw HubError(HubError::Kind::transport, "Could not start an HTTP request");
    HeaderList headers;
    if (client.sendsTokenTo(url))
      headers.list = curl_slist_append(headers.list, ("Authorization: Bearer " + *options.bearerToken).c_str());
    for (const auto& line : request.headers) headers.list = curl_slist_append(headers.list, line.c_str());
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    // Clears what the last hop's answer left, so that a redirect's headers and body are not taken
    // for the final answer's. `offset` returns to 0 here and is set again by onFileBody.
    attempt.status = 0;
    attempt.headers.clear();
    attempt.memoryBody.clear();
    attempt.received = 0;
    attempt.oversized = false;
    attempt.fileBodyStarted = false;
    attempt.stopped = false;
    attempt.offset = 0;
    // Last of the resets, as it may set `writeFailed`, which nothing above clears.
    resetBody();

    curl_easy_setopt(curl.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.h, CURLOPT_HTTPGET, 1L);
    // Redirects are followed by this loop and not by curl, so that the URL, the token and the stop
    // are looked at anew each time.
    curl_easy_setopt(curl.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(curl.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.h, CURLOPT_CONNECTTIMEOUT, stallLimit);
    // With the next option: a transfer slower than one byte a second for `stallLimit` seconds
    // fails, while a slow one that keeps moving goes on.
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
    // Curl calls the progress function only when this is off; without it no stop would be noticed
    // during a transfer.
    curl_easy_setopt(curl.h, CURLOPT_NOPROGRESS, 0L);
    if (headers.list) curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = curl_easy_perform(curl.h);
    // Comes before the look at `rc`: a full disk shows in curl as a mere write error, and a failed
    // resetBody may not show there at all.
    if (attempt.writeFailed) throw HubError(HubError::Kind::fileSystem, "Could not write the body of " + url);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      throw HubError(HubError::Kind::aborted, "Request to " + url + " was stopped", 0, static_cast<int>(rc));
    long status = 0;
    curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
    // A body cut at its limit or stopped by onFileBody is an outcome the caller judges by the
    // flags, not a broken transfer.
    if (rc == CURLE_WRITE_ERROR && (attempt.oversized || attempt.stopped)) rc = CURLE_OK;
    if (rc != CURLE_OK) {
      std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(rc);
      throw HubError(HubError::Kind::transport, "Request to " + url + " failed: " + detail, 0, static_cast<int>(rc));
    }
    attempt.status = static_cast<int>(status);
    // A redirect status without a target to go to is returned to the caller as the final answer.
    if (isRedirect(attempt.status)) {
      char* next = nullptr;
      curl_easy_getinfo(curl.h, CURLINFO_REDIRECT_URL, &next);
      if (next) {
        // With maxRedirects 5, hops 0 to 4 may each lead on, and a redirect at hop 5, the sixth
        // request, throws.
        if (hop + 1 > options.maxRedirects)
          throw HubError(HubError::Kind::tooManyRedirects, "Too many redirects from " + startUrl);
        // `next` belongs to the curl handle, which `continue` destroys, so it is copied first.
        url = next;
        continue;
      }
    }
    HttpResponse response;
    response.status = attempt.status;
    // Body and headers are moved out of the attempt; its counters and `offset` stay for the
    // caller's size checks.
    response.body = std::move(attempt.memoryBody);
    response.headers = std::move(attempt.headers);
    response.finalUrl = url;
    response.oversized = attempt.oversized;
    return response;
  }
}

// The server's validator of the file it is sending: a strong ETag (a weak one cannot make a range
// conditional), else its Last-Modified date; empty when it sent neither.
std::string validatorOf(const std::map<std::string, std::string>& headers) {
  if (const auto etag = headers.find("etag");
      etag != headers.end() && !etag->second.empty() && etag->second.rfind("W/", 0) != 0)
    return etag->second;
  if (const auto date = headers.find("last-modified"); date != headers.end()) return date->second;
  return "";
}

// "bytes <first>-<last>/<size>" as a 206 answer to "Range: bytes=<first>-" of a file of `size`.
bool rangeIs(const std::map<std::string, std::string>& headers, int64_t first, int64_t size) {
  // For first 600 and size 1000 only "bytes 600-999/1000" passes. A shorter range, or an unknown
  // size given as "*", is refused.
  const auto range = headers.find("content-range");
  return range != headers.end() && range->second == "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) +
                                                        "/" + std::to_string(size);
}

HubError fileSystemError(const std::string& message) { return HubError(HubError::Kind::fileSystem, message); }

// The contents of `stream` from its start hashed up to `bytes`; false when they cannot be read.
bool hashPrefix(FILE* stream, int64_t bytes, Sha256& hasher) {
  if (std::fseek(stream, 0, SEEK_SET) != 0) return false;
  char buffer[1 << 16];
  while (bytes > 0) {
    const size_t n = std::fread(buffer, 1, static_cast<size_t>(std::min<int64_t>(bytes, sizeof buffer)), stream);
    // The end of the file or a read error before `bytes` were read: the hash covers too little,
    // and the caller starts from 0.
    if (n == 0) return false;
    hasher.update(buffer, n);
    bytes -= static_cast<int64_t>(n);
  }
  return true;
}

// Makes a rename in the folder last through a crash, for which syncing the file alone is not
// enough. Best effort: a failure is not reported, as the file is already in place.
void syncFolder(const fs::path& folder) {
  const int descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fsync(descriptor);
  ::close(descriptor);
}

}  // namespace

// Downloads into a partial file that outlives a broken transfer, and continues it when its record
// matches. Returns none when that file cannot be opened, and the caller then downloads without
// one. `again` marks the second try after a refused range. Needs expectedSize set and above 0,
// which download() checks.
std::optional<HttpResponse> HttpClient::resumingDownload(const std::string& url, const fs::path& destination,
                                                         const ByteProgress& progress, const Request& request,
                                                         bool again) const {
  const int64_t size = *request.expectedSize;
  const std::string where = destination.string();
  const fs::path data = PartialDownload::dataPath(destination);
  try {
    platform::files::AtomicFile::checkTarget(where);
  } catch (const platform::files::FileError&) {
    throw fileSystemError("Cannot create a temporary file beside " + where);
  }
  // What an earlier transfer of this very file left, when the server said how to check it.
  int64_t have = 0;
  std::string validator;
  // URL, size and checksum must all match, and a validator must be there: without one the server
  // could not tell whether its file has changed since.
  if (const auto record = PartialDownload::read(destination); record && record->url == url && record->size == size &&
                                                              record->sha256 == request.expectedSha256 &&
                                                              !record->validator.empty()) {
    struct stat kept {};
    // Only a regular file shorter than the whole is continued. One that already has all 1000 of
    // 1000 bytes would leave an empty range to ask for, so it starts over.
    if (::lstat(data.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && kept.st_size < size) {
      have = static_cast<int64_t>(kept.st_size);
      validator = record->validator;
    }
  }
  if (have == 0) PartialDownload::remove(destination);
  // No O_TRUNC, as the kept bytes are still needed; onFileBody cuts the file once the answer is
  // known.
  const int descriptor = ::open(data.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor < 0) return std::nullopt;  // a name too long, say: downloaded without one
  struct stat opened {};
  // After fdopen the stream owns the descriptor, and fclose closes both; when it fails the
  // descriptor is closed by hand.
  FILE* stream = ::fstat(descriptor, &opened) == 0 && S_ISREG(opened.st_mode) ? ::fdopen(descriptor, "r+b") : nullptr;
  if (!stream) {
    ::close(descriptor);
    return std::nullopt;
  }
  std::optional<Sha256> hasher;
  if (request.expectedSha256) {
    hasher.emplace();
    // The checksum is of the whole file, so the kept bytes go in before the new ones. If they
    // cannot be read, no range is asked for, and the hasher is reset when a 200 arrives.
    if (have > 0 && !hashPrefix(stream, have, *hasher)) have = 0;
  }

  Request ranged = request;
  ranged.maxBodyBytes = size;
  if (have > 0) {
    // With 600 bytes kept this asks for "bytes=600-". If-Range makes the server send that part
    // only if its file still has the validator, and otherwise the whole file with a 200.
    ranged.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
    ranged.headers.push_back("If-Range: " + validator);
  }
  // Whether the bytes on the disk have the record they belong to: kept when the transfer breaks.
  bool kept = have > 0, rangeRefused = false;
  Attempt attempt;
  attempt.file = stream;
  attempt.toFile = true;
  attempt.progress = &progress;
  attempt.hasher = hasher ? &*hasher : nullptr;
  attempt.acceptsPartial = have > 0;
  // Prepares the file when the first body bytes of a 200 or an accepted 206 arrive. Until then the
  // kept bytes are untouched, so a redirect or an error page cannot spoil them.
  attempt.onFileBody = [&](Attempt& a) {
    int64_t from = 0;
    if (a.status == 206) {
      if (!rangeIs(a.headers, have, size)) {
        rangeRefused = true;
        return false;
      }
      from = have;
    } else if (hasher) {
      // The whole file after all: the server's file changed, or it ignored the range.
      hasher->reset();
    }
    std::fflush(stream);
    // Cuts to 0 for a whole file or to the kept length for a range, and moves the stream there;
    // hashPrefix has left it in reading, and a seek must come between reading and writing.
    if (::ftruncate(::fileno(stream), from) != 0 || std::fseek(stream, from, SEEK_SET) != 0) {
      a.writeFailed = true;
      return false;
    }
    a.offset = from;
    // Of 1000 bytes with 600 kept, this answer may bring 400 at most.
    a.maxBodyBytes = size - from;
    // The record goes before the bytes, so that bytes on the disk always have the one they belong to.
    const std::string now = validatorOf(a.headers);
    // False until the new record is written. If that fails the download goes on, but its bytes are
    // removed should it break off.
    kept = false;
    if (now.empty()) {
      std::error_code ignored;
      fs::remove(PartialDownload::recordPath(destination), ignored);  // nothing to check them by
      return true;
    }
    try {
      PartialDownload::write(destination, {url, size, request.expectedSha256, now});
      kept = true;
    } catch (const HubError&) {
    }
    return true;
  };
  // For a transfer that ended early: the partial file stays only if its record stands and the
  // buffered bytes reached it.
  const auto keepOrDrop = [&] {
    const bool flushed = std::fflush(stream) == 0;
    std::fclose(stream);
    stream = nullptr;
    if (!kept || !flushed) PartialDownload::remove(destination);
  };
  const auto drop = [&] {
    if (stream) std::fclose(stream);
    stream = nullptr;
    PartialDownload::remove(destination);
  };

  HttpResponse response;
  try {
    // The reset callback does nothing, since a reset at every hop would destroy the kept bytes;
    // onFileBody does that work.
    response = perform(*this, options_, ranged, url, attempt, [] {});
  } catch (const HubError&) {
    // Broken off or stopped: the bytes stay for the next run, when they can be checked.
    keepOrDrop();
    throw;
  }
  // A refused range stops the transfer through onFileBody, which perform() returns as a normal
  // response, so it has to be told apart here before the sizes are looked at.
  if (rangeRefused || response.status == 416) {
    // The server's file is not the one the bytes are the start of: once more from the start.
    drop();
    // `again` limits this to one restart; a server that answers the same way twice ends in an
    // error and not in endless calls.
    if (again) throw HubError(HubError::Kind::invalidResponse, where + ": the server refused to resume the download");
    return resumingDownload(url, destination, progress, request, true);
  }
  // Another status, a 503 say, says nothing against the kept bytes: they stay for a later run, and
  // the caller gets the answer.
  if (response.status != 200 && response.status != 206) {
    keepOrDrop();
    return response;
  }
  if (response.oversized) {
    drop();
    throw HubError(HubError::Kind::invalidResponse,
                   where + ": the hub sent more than the " + std::to_string(size) + " bytes announced");
  }
  // 600 kept and 400 received make 1000. An empty body never reaches onFileBody, so the total is 0
  // and fails the check.
  const int64_t total = attempt.offset + attempt.received;
  if (total != size) {
    drop();
    throw HubError(HubError::Kind::invalidResponse, where + ": the hub sent " + std::to_string(total) + " bytes, " +
                                                        std::to_string(size) + " were announced");
  }
  if (hasher) {
    const std::string actual = hasher->hexDigest();
    if (actual != *request.expectedSha256) {
      drop();
      throw HubError(HubError::Kind::invalidResponse,
                     where + ": checksum mismatch: expected " + *request.expectedSha256 + ", got " + actual);
    }
  }
  // The contents are brought to the disk before the rename, so that after a crash the final name
  // does not stand for data that was never written.
  const bool written = std::fflush(stream) == 0 && ::fsync(::fileno(stream)) == 0;
  std::fclose(stream);
  stream = nullptr;
  if (!written) {
    PartialDownload::remove(destination);
    throw fileSystemError("Could not write " + where);
  }
  try {
    // Asked a second time, as the target may have changed during a long transfer.
    platform::files::AtomicFile::checkTarget(where);
  } catch (const platform::files::FileError& e) {
    PartialDownload::remove(destination);
    throw fileSystemError("Could not move the download into " + where + ": " + e.reason());
  }
  if (::rename(data.c_str(), where.c_str()) != 0) {
    // Read before the clean-up, whose own calls may change errno.
    const std::string reason = std::strerror(errno);
    PartialDownload::remove(destination);
    throw fileSystemError("Could not move the download into " + where + ": " + reason);
  }
  syncFolder(destination.parent_path());
  PartialDownload::remove(destination);
  if (progress) progress(size, size);
  response.status = 200;  // the whole file, however many answers it took
  return response;
}

HttpResponse HttpClient::get(const std::string& url) const { return get(url, Request{}); }

// Keeps the body in memory, up to the request's maxBodyBytes. Any final HTTP status is returned,
// so the caller must look at `status`, and at `oversized` for a body that was cut.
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
  // A request that wants the file for any status is left out, since the resuming path puts only a
  // 200 or a matching 206 into it.
  if (request.resumable && request.expectedSize && *request.expectedSize > 0 && !request.fileForAnyStatus)
    if (auto response = resumingDownload(url, destination, progress, request, false)) return *response;
  // A unique temporary per download, hidden, so that a listing of the folder never takes it for
  // the file being fetched; removed on every failure.
  std::optional<platform::files::AtomicFile> file;
  // Borrowed from `file`, which owns it; it is not closed here.
  FILE* stream = nullptr;
  try {
    file.emplace(destination.string(), platform::files::TemporaryName::hiddenUnique);
    stream = file->stream();
  } catch (const FileError&) {
    throw HubError(HubError::Kind::fileSystem, "Cannot create a temporary file beside " + destination.string());
  }

  // An announced size bounds the body: a longer one is stopped where it passes it.
  Request bounded = request;
  // A smaller limit of the caller's stays: with 1000 announced, no limit becomes 1000 and 500
  // remains 500. A negative size counts as 0.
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
  // Before every hop the file is emptied and the hash restarted, so that both hold the final
  // answer and nothing else. A failure here is only flagged; perform() throws for it after the
  // transfer.
  HttpResponse response = perform(*this, options_, bounded, url, attempt, [&] {
    std::fflush(stream);
    if (::ftruncate(file->descriptor(), 0) != 0 || std::fseek(stream, 0, SEEK_SET) != 0) attempt.writeFailed = true;
    if (hasher) hasher->reset();
  });
  // Returned without commit(), so the destination keeps what it had.
  if (response.status != 200 && !request.fileForAnyStatus) return response;
  const std::string where = destination.string();
  if (response.oversized) {
    // The caller set a limit but announced no size, so passing it is reported through `oversized`
    // and not thrown.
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
    // Compared as text, so the expected digest must use the same letter case as hexDigest().
    if (actual != *request.expectedSha256)
      throw HubError(HubError::Kind::invalidResponse,
                     where + ": checksum mismatch: expected " + *request.expectedSha256 + ", got " + actual);
  }
  try {
    // Comes after all the checks, so a body that fails one never takes the destination's name.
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

// Percent-encodes a path byte by byte, keeping its slashes: a space becomes "%20", and a UTF-8
// letter of two bytes becomes two escapes. A "%" is encoded as well, so the path must not be
// encoded already: "%20" would become "%2520".
std::string encodePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 gives table indexes from 0 to 15: 0xC3 is written as "C"
  // (12) and "3".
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
