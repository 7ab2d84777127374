/*
 * Lists a model repository over HTTP and fetches chosen files from it into a folder or into the
 * hub's cache layout. snapshotToCache resolves the revision to a commit and calls snapshot, which
 * takes the listing from listFiles, filters it by pattern and fetches through downloadFile what
 * the folder does not yet hold. Repository ids, revisions and file names are checked before they
 * become part of a URL or a local path. While it writes, snapshot holds a lock in the target
 * folder, so that two runs on one folder take turns.
 */
#include "Platform/Hub/HubClient.h"

#include <fnmatch.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/Files/FileError.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Hub/PartialDownload.h"
#include "Platform/Hub/VersionRecord.h"
#include "Platform/Logging/DiagnosticWriter.h"
#include "Platform/Logging/ProgressLog.h"

namespace fs = std::filesystem;

namespace platform::hub {

namespace {

// Splits at every "/" and keeps empty pieces: "a//b" gives "a", "", "b", and "a/" ends in "".
// isSafeRelativePath relies on this to refuse doubled and trailing slashes.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = path.find('/', start);
    out.push_back(path.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// The URL in a Link header whose rel is "next".
std::optional<std::string> nextLink(const std::string& header) {
  // The comma that ends an entry is looked for after ">", so a comma inside a URL does not split
  // it. With u1 marked rel="prev" and u2 marked rel="next", the first pass moves on past the comma
  // and the second returns u2.
  size_t pos = 0;
  while (pos < header.size()) {
    size_t open = header.find('<', pos);
    if (open == std::string::npos) return std::nullopt;
    size_t close = header.find('>', open);
    if (close == std::string::npos) return std::nullopt;
    size_t end = header.find(',', close);
    std::string params = header.substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
    if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos)
      return header.substr(open + 1, close - open - 1);
    if (end == std::string::npos) return std::nullopt;
    pos = end + 1;
  }
  return std::nullopt;
}

void requireRepo(const std::string& repoId) {
  if (!isValidRepoId(repoId)) throw HubError(HubError::Kind::invalidPath, "Invalid repository id: " + repoId);
}

// A revision has to be a single segment, because snapshotToCache uses it as a file name under
// refs; "refs/pr/1" is refused.
void requireRevision(const std::string& revision) {
  if (revision.empty() || !isSafeRelativePath(revision) || revision.find('/') != std::string::npos)
    throw HubError(HubError::Kind::invalidPath, "Invalid revision: " + revision);
}

}  // namespace

// Listed names are joined to a local folder and must stay below it, so "/a", "a/../b" and "a//b"
// are all refused.
bool isSafeRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  // Read as unsigned char: where char is signed, UTF-8 bytes above 0x7f would be negative and fail
  // the 0x20 test.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  for (const auto& s : segments(path))
    if (s.empty() || s == "." || s == "..") return false;
  return true;
}

// "name" and "org/name" pass, "a/b/c" does not.
bool isValidRepoId(const std::string& repoId) { return isSafeRelativePath(repoId) && segments(repoId).size() <= 2; }

// With no flags set, fnmatch lets "*" match across "/", so "*.json" also takes "sub/config.json".
bool matchesPattern(const std::string& path, const std::string& pattern) {
  return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

namespace {

// Brings a listed digest, with or without its "sha256:" prefix, to the lower-case form that
// expectedSha256 calls for. Anything but 64 hexadecimal digits gives none, and the download then
// has only its size to be checked against.
std::optional<std::string> listedSha256(const std::string& oid) {
  std::string digest = oid.rfind("sha256:", 0) == 0 ? oid.substr(7) : oid;
  if (digest.size() != 64) return std::nullopt;
  for (auto& c : digest) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digest;
}

}  // namespace

// Gives none for folders and for entries without a string type and path, which listFiles then
// drops. Other fields of the wrong type are passed over, leaving the size at -1 for unknown and
// the oid or sha256 unset.
std::optional<RepoFile> listedFile(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto type = entry.find("type");
  auto path = entry.find("path");
  if (type == entry.end() || path == entry.end() || !type->is_string() || !path->is_string()) return std::nullopt;
  if (*type != "file") return std::nullopt;
  RepoFile f{path->get<std::string>(), -1, std::nullopt, std::nullopt};
  if (auto size = entry.find("size"); size != entry.end() && size->is_number_integer()) f.size = size->get<int64_t>();
  if (auto oid = entry.find("oid"); oid != entry.end() && oid->is_string() && !oid->get<std::string>().empty())
    f.oid = oid->get<std::string>();
  // Read after the plain fields so that the size given here replaces the entry's own. This oid
  // goes to sha256, while the plain one stays in f.oid.
  if (auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object()) {
    if (auto size = lfs->find("size"); size != lfs->end() && size->is_number_integer()) f.size = size->get<int64_t>();
    if (auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string())
      f.sha256 = listedSha256(oid->get<std::string>());
  }
  // Keeps -1 as the one mark for an unknown size: a listed -5 becomes -1, which snapshot refuses.
  if (f.size < -1) f.size = -1;
  return f;
}

std::optional<std::string> listedVersion(const RepoFile& file) { return listedVersion(file.sha256, file.oid); }

// The callback handed to TransferLock runs during the wait and gives up by throwing. The caller
// has to keep the returned lock for as long as it writes to the folder.
files::TransferLock downloadLock(const fs::path& folder, const std::string& repoId,
                                 const std::function<bool()>& shouldAbort) {
  // A wait can last the whole of another's download: it is said, and with progress lines on, so
  // is how far that download is, from the partial files it writes (at most a line a second each).
  bool told = false;
  std::chrono::steady_clock::time_point lastLook{};
  std::map<fs::path, int64_t> toldBytes;
  try {
    return files::TransferLock(folder / kDownloadLock, [&] {
      if (shouldAbort && shouldAbort())
        throw HubError(HubError::Kind::aborted, "The download of " + repoId + " was stopped");
      if (!told) {
        told = true;
        logging::printDiagnostic("waiting for another process's download of %s into %s\n", repoId.c_str(),
                                 folder.c_str());
      }
      const auto now = std::chrono::steady_clock::now();
      if (logging::ProgressLog::on() && now - lastLook >= std::chrono::seconds(1)) {
        lastLook = now;
        for (const auto& partial : PartialDownload::under(folder)) {
          // A target not seen before starts at 0, so a partial file is first reported once it
          // holds bytes, and again only when its count has changed.
          int64_t& before = toldBytes[partial.target];
          if (before == partial.bytes) continue;
          before = partial.bytes;
          // Multiplied before dividing, as integer division would otherwise give 0 until the end:
          // 512 of 2048 bytes is 51200 / 2048 = 25.
          const int64_t percent = std::min<int64_t>(partial.bytes * 100 / partial.size, 100);
          logging::ProgressLog::line("download " + repoId + "/" + partial.target.lexically_relative(folder).string() +
                                     " by another process: " + logging::ProgressLog::bytes(partial.bytes) + " of " +
                                     logging::ProgressLog::bytes(partial.size) + " (" + std::to_string(percent) + "%)");
        }
      }
      // Sets the pace of the wait, so that shouldAbort is asked about ten times a second at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
  } catch (const files::FileError& e) {
    throw HubError(HubError::Kind::fileSystem, std::string("Cannot lock the download: ") + e.what());
  }
}

// The lambda reads endpoint_ and shouldAbort_, so the class must declare both ahead of http_; the
// options they came from are already moved out by then. Trailing slashes are cut first because the
// URL builders add their own "/".
HubClient::HubClient(Options options)
    : endpoint_(std::move(options.endpoint)), shouldAbort_(std::move(options.shouldAbort)), http_([&] {
        while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
        HttpClient::Options o;
        o.bearerToken = options.token;
        o.tokenOrigin = originOf(endpoint_);
        o.shouldAbort = shouldAbort_;
        return HttpClient(o);
      }()) {}

// encodePath keeps the "/" between segments, so "org/name", "main" and "sub" give
// /api/models/org/name/tree/main/sub. The arguments are not checked here; listFiles does that
// before it calls.
std::string HubClient::treeUrl(const std::string& repoId, const std::string& revision, const std::string& subfolder,
                               bool recursive) const {
  std::string url = endpoint_ + "/api/models/" + encodePath(repoId) + "/tree/" + encodePath(revision);
  if (!subfolder.empty()) url.append("/").append(encodePath(subfolder));
  if (recursive) url += "?recursive=true";
  return url;
}

std::string HubClient::fileUrl(const std::string& repoId, const std::string& revision, const std::string& path) const {
  return endpoint_ + "/" + encodePath(repoId) + "/resolve/" + encodePath(revision) + "/" + encodePath(path);
}

// Gathers the file entries page by page, following the Link header. A page that fails throws, so
// the entries gathered before it are not returned as if they were the whole listing.
std::vector<RepoFile> HubClient::listFiles(const std::string& repoId, const std::string& revision,
                                           const std::string& subfolder, bool recursive) const {
  requireRepo(repoId);
  requireRevision(revision);
  if (!subfolder.empty() && !isSafeRelativePath(subfolder))
    throw HubError(HubError::Kind::invalidPath, "Invalid folder: " + subfolder);
  std::vector<RepoFile> files;
  std::string url = treeUrl(repoId, revision, subfolder, recursive);
  auto home = originOf(endpoint_);
  // One budget covers all pages: each body is taken off it, and what remains is the limit of the
  // next request. A page past the limit throws before the subtraction, so the budget does not fall
  // to -1, which would mean no limit.
  int64_t budget = kListingByteLimit;
  for (int page = 0; page < 10000; ++page) {
    HttpClient::Request request;
    request.maxBodyBytes = budget;
    auto response = http_.get(url, request);
    if (response.status != 200)
      throw HubError(HubError::Kind::httpStatus,
                     "Listing " + repoId + " failed with HTTP " + std::to_string(response.status), response.status);
    if (response.oversized)
      throw HubError(HubError::Kind::invalidResponse,
                     "The listing of " + repoId + " is larger than " + std::to_string(kListingByteLimit) + " bytes");
    budget -= static_cast<int64_t>(response.body.size());
    // With exceptions turned off, broken JSON gives a discarded value, which is not an array
    // either, so both cases end in the error below.
    nlohmann::json parsed = nlohmann::json::parse(response.body, nullptr, false);
    if (!parsed.is_array())
      throw HubError(HubError::Kind::invalidResponse, "The listing of " + repoId + " is not a JSON array");
    for (const auto& entry : parsed)
      if (auto f = listedFile(entry)) files.push_back(std::move(*f));
    auto link = response.headers.find("link");
    if (link == response.headers.end()) break;
    auto next = nextLink(link->second);
    if (!next) break;
    // Pages are only followed on the endpoint's own origin.
    if (next->rfind("/", 0) == 0) {
      next = endpoint_ + *next;
    }
    if (!(originOf(*next) == home)) throw HubError(HubError::Kind::invalidResponse, "A listing page points elsewhere");
    url = *next;
  }
  return files;
}

// Makes the parent folders first, since the body is written to a temporary file beside the
// destination. It takes no lock of its own; snapshot holds one around its calls.
void HubClient::downloadFile(const std::string& repoId, const std::string& revision, const std::string& path,
                             const fs::path& destination, const ByteProgress& progress,
                             std::optional<int64_t> expectedSize,
                             const std::optional<std::string>& expectedSha256) const {
  requireRepo(repoId);
  requireRevision(revision);
  if (!isSafeRelativePath(path))
    throw HubError(HubError::Kind::invalidPath, "Unsafe file name in " + repoId + ": " + path);
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) throw HubError(HubError::Kind::fileSystem, "Cannot create " + destination.parent_path().string());
  HttpClient::Request request;
  request.expectedSize = expectedSize;
  request.expectedSha256 = expectedSha256;
  request.resumable = true;  // a large file broken off is taken up where it stopped
  auto response = http_.download(fileUrl(repoId, revision, path), destination, progress, request);
  if (response.status != 200)
    throw HubError(HubError::Kind::httpStatus,
                   "Downloading " + path + " from " + repoId + " failed with HTTP " + std::to_string(response.status),
                   response.status);
}

// The listing is filtered and checked in full before the folder is made, so an unusable name or a
// missing size stops the run with nothing written. When nothing matches, the folder is still made
// and returned.
fs::path HubClient::snapshot(const std::string& repoId, const std::string& revision,
                             const std::vector<std::string>& patterns, const fs::path& folder,
                             const std::function<void(const SnapshotProgress&)>& progress) const {
  auto listed = listFiles(repoId, revision, "", true);
  std::vector<RepoFile> selected;
  for (auto& f : listed) {
    bool wanted = false;
    // One matching pattern is enough, and an empty list of patterns selects nothing.
    for (const auto& p : patterns) wanted = wanted || matchesPattern(f.path, p);
    if (!wanted) continue;
    if (!isSafeRelativePath(f.path))
      throw HubError(HubError::Kind::invalidPath, "Unsafe file name in " + repoId + ": " + f.path);
    selected.push_back(f);
  }
  // Without a size nothing bounds a body, nor tells a complete file from a cut one.
  for (const auto& f : selected)
    if (f.size < 0)
      throw HubError(HubError::Kind::invalidResponse, "The listing of " + repoId + " gives no size for " + f.path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw HubError(HubError::Kind::fileSystem, "Cannot create " + folder.string());
  // With nothing selected the fraction starts at 1.0, since the loop that would raise it does not
  // run.
  SnapshotProgress state{0, static_cast<int64_t>(selected.size()), selected.empty() ? 1.0 : 0.0};
  if (progress) progress(state);
  // The lock file lies inside the folder, which therefore has to exist by now. The lock is held
  // until the function returns, covering the checks, the downloads and the records together.
  const auto lock = downloadLock(folder, repoId, shouldAbort_);
  VersionRecord versions(folder);  // read once the lock is held: with what another download stored
  for (const auto& f : selected) {
    if (shouldAbort_ && shouldAbort_())
      throw HubError(HubError::Kind::aborted, "The download of " + repoId + " was stopped");
    fs::path destination = folder / f.path;
    std::error_code sizeError;
    auto existing = fs::file_size(destination, sizeError);
    const auto listed = listedVersion(f);
    // Size alone would let a changed file of equal length pass, so the version record has to agree
    // as well. A missing file sets sizeError, which ends the test before the meaningless size is
    // looked at.
    bool have =
        !sizeError && static_cast<int64_t>(existing) == f.size && versions.holds(f.path, listed, f.sha256, destination);
    if (!have)
      downloadFile(repoId, revision, f.path, destination, logging::TransferProgress(repoId + "/" + f.path, f.size),
                   f.size, f.sha256);
    // Recorded once the file holds that version, so that a run stopped in between fetches it again.
    versions.record(f.path, listed);
    ++state.filesCompleted;
    // Counts files, not bytes: one of four gives 0.25 whatever their sizes. The total is at least
    // 1 inside this loop.
    state.fraction = static_cast<double>(state.filesCompleted) / static_cast<double>(state.filesTotal);
    if (progress) progress(state);
  }
  return folder;
}

// For "org/name" at "main" with the sha "abc", the files go to models--org--name/snapshots/abc and
// refs/main records "abc".
fs::path HubClient::snapshotToCache(const std::string& repoId, const std::string& revision,
                                    const std::vector<std::string>& patterns, const fs::path& cacheRoot,
                                    const std::function<void(const SnapshotProgress&)>& progress) const {
  requireRepo(repoId);
  requireRevision(revision);
  // The revision itself stays the folder name when the answer is not a 200, is too long or carries
  // no usable sha. A transport failure throws from get and ends the run instead.
  std::string commit = revision;
  HttpClient::Request small;
  small.maxBodyBytes = 1 << 20;  // a revision record is a few hundred bytes
  auto info = http_.get(endpoint_ + "/api/models/" + encodePath(repoId) + "/revision/" + encodePath(revision), small);
  if (info.status == 200 && !info.oversized) {
    auto parsed = nlohmann::json::parse(info.body, nullptr, false);
    if (parsed.is_object() && parsed.contains("sha") && parsed["sha"].is_string()) {
      std::string sha = parsed["sha"];
      // The sha becomes a folder name, so it has to be a single plain segment.
      if (isSafeRelativePath(sha) && sha.find('/') == std::string::npos) commit = sha;
    }
  }
  fs::path repoFolder = cacheRoot / hubCacheFolderName(repoId);
  fs::path folder = snapshot(repoId, revision, patterns, repoFolder / "snapshots" / commit, progress);
  std::error_code ec;
  fs::create_directories(repoFolder / "refs", ec);
  // Written after snapshot has returned, so a download that throws leaves the ref as it was.
  writeRecord(repoFolder / "refs" / revision, commit);
  return folder;
}

}  // namespace platform::hub
