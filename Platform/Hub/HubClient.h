#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Files/TransferLock.h"
#include "Platform/Hub/HttpClient.h"
#include "Platform/Hub/HubCache.h"
#include "Platform/Hub/HubEndpoint.h"

namespace platform::hub {

struct RepoFile {
  std::string path;                   // from the repository root
  int64_t size = -1;                  // -1 when the listing gives none
  std::optional<std::string> sha256;  // lower-case hexadecimal, for files in large-file storage
  std::optional<std::string> oid;     // the entry's object id, which changes with its content
};

// The file's listed version (VersionRecord.h's listedVersion).
std::optional<std::string> listedVersion(const RepoFile& file);

// The most a repository listing may hold, all pages together: a hub that sends more is refused
// instead of filling memory.
constexpr int64_t kListingByteLimit = int64_t(64) << 20;

// One entry of a listing page: a file with its path, its size (the large-file record's when
// there is one), its SHA-256 (lower-cased, from "lfs": {"oid": "sha256:<64 hex>"}) and its "oid";
// none for a folder or an entry without a type and path.
std::optional<RepoFile> listedFile(const nlohmann::json& entry);

struct SnapshotProgress {
  int64_t filesCompleted = 0;
  int64_t filesTotal = 0;
  double fraction = 0;  // completed / total (1 for an empty selection)
};

// The lock of a download of `repoId` into `folder`, held in the folder's kDownloadLock, so that two
// processes fetching into one folder transfer each file once: the second waits for the first, then
// finds its files. The wait ends with HubError Kind::aborted once `shouldAbort` (when given) says
// so; a lock file that cannot be made is HubError Kind::fileSystem. A wait says so on standard
// error, naming the folder, and, with the progress lines on, how far the other's files are.
constexpr const char* kDownloadLock = ".hub-download.lock";
files::TransferLock downloadLock(const std::filesystem::path& folder, const std::string& repoId,
                                 const std::function<bool()>& shouldAbort);

// A model-hub client: repository listings (all pages) and file downloads by repository path,
// with an optional bearer token that is only ever sent to the endpoint's own origin.
class HubClient {
 public:
  struct Options {
    std::string endpoint = defaultEndpoint();
    std::optional<std::string> token = tokenFromEnvironment();
    // Polled during every transfer and between files: true stops the work with HubError
    // Kind::aborted; files already complete stay.
    std::function<bool()> shouldAbort = {};
  };

  HubClient() : HubClient(Options{}) {}
  explicit HubClient(Options options);

  const std::string& endpoint() const { return endpoint_; }
  const HttpClient& http() const { return http_; }

  std::string treeUrl(const std::string& repoId, const std::string& revision, const std::string& subfolder,
                      bool recursive) const;
  std::string fileUrl(const std::string& repoId, const std::string& revision, const std::string& path) const;

  // Files (not folders) below `subfolder` (the root when empty), following "next" page links on
  // the endpoint's own origin, at most kListingByteLimit bytes in all. Throws HubError
  // (httpStatus with the status, invalidResponse).
  std::vector<RepoFile> listFiles(const std::string& repoId, const std::string& revision = "main",
                                  const std::string& subfolder = "", bool recursive = true) const;

  // One file, written atomically, and only when it has the size and digest given (where given).
  // With a size, a transfer that breaks off leaves its bytes for the next call to resume from
  // (HttpClient::Request::resumable). Throws HubError (httpStatus with the status for any answer but 200; invalidPath for an
  // unsafe repository path; invalidResponse for a body that is not what was announced).
  void downloadFile(const std::string& repoId, const std::string& revision, const std::string& path,
                    const std::filesystem::path& destination, const ByteProgress& progress = {},
                    std::optional<int64_t> expectedSize = std::nullopt,
                    const std::optional<std::string>& expectedSha256 = std::nullopt) const;

  // The files whose repository path matches one of the shell patterns ("*" also matches "/"),
  // stored under `folder` by their repository paths; returns `folder`. Every remote path and
  // listed size is checked before anything is fetched (a file listed without a size is refused);
  // each file is verified against its listed size and digest before it takes its name. The
  // listed version of every file stored is recorded in the folder's VersionRecord, and a file
  // already present with the listed size is kept only while the record holds it as that version.
  // The files are fetched under the folder's downloadLock.
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                 const std::vector<std::string>& patterns, const std::filesystem::path& folder,
                                 const std::function<void(const SnapshotProgress&)>& progress = {}) const;

  // The same into the hub-cache layout: cacheRoot/models--org--name/snapshots/<commit>/...,
  // with refs/<revision> naming the commit (the revision itself when the hub names none).
  std::filesystem::path snapshotToCache(const std::string& repoId, const std::string& revision,
                                        const std::vector<std::string>& patterns,
                                        const std::filesystem::path& cacheRoot,
                                        const std::function<void(const SnapshotProgress&)>& progress = {}) const;

 private:
  std::string endpoint_;
  std::function<bool()> shouldAbort_;
  HttpClient http_;
};

// A relative path that stays inside its folder: not empty, not absolute, no "." or ".."
// segments, no empty segments, no backslashes or control characters.
bool isSafeRelativePath(const std::string& path);
// "org/name" (or "name") made of safe segments.
bool isValidRepoId(const std::string& repoId);
bool matchesPattern(const std::string& path, const std::string& pattern);

}  // namespace platform::hub
