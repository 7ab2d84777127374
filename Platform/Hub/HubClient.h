#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Hub/HttpClient.h"
#include "Platform/Hub/HubEndpoint.h"

namespace platform::hub {

struct RepoFile {
  std::string path;   // from the repository root
  int64_t size = -1;  // -1 when the listing gives none
};

struct SnapshotProgress {
  int64_t filesCompleted = 0;
  int64_t filesTotal = 0;
  double fraction = 0;  // completed / total (1 for an empty selection)
};

// A model-hub client: repository listings (all pages) and file downloads by repository path,
// with an optional bearer token that is only ever sent to the endpoint's own origin.
class HubClient {
 public:
  struct Options {
    std::string endpoint = defaultEndpoint();
    std::optional<std::string> token = tokenFromEnvironment();
  };

  HubClient() : HubClient(Options{}) {}
  explicit HubClient(Options options);

  const std::string& endpoint() const { return endpoint_; }
  const HttpClient& http() const { return http_; }

  std::string treeUrl(const std::string& repoId, const std::string& revision, const std::string& subfolder,
                      bool recursive) const;
  std::string fileUrl(const std::string& repoId, const std::string& revision, const std::string& path) const;

  // Files (not folders) below `subfolder` (the root when empty), following "next" page links on
  // the endpoint's own origin. Throws HubError (httpStatus with the status, invalidResponse).
  std::vector<RepoFile> listFiles(const std::string& repoId, const std::string& revision = "main",
                                  const std::string& subfolder = "", bool recursive = true) const;

  // One file, written atomically. Throws HubError (httpStatus with the status for any answer
  // but 200; invalidPath for an unsafe repository path).
  void downloadFile(const std::string& repoId, const std::string& revision, const std::string& path,
                    const std::filesystem::path& destination, const ByteProgress& progress = {}) const;

  // The files whose repository path matches one of the shell patterns ("*" also matches "/"),
  // stored under `folder` by their repository paths; returns `folder`. Every remote path is
  // checked before anything is fetched; files already present with the listed size are kept.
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
  HttpClient http_;
};

// A relative path that stays inside its folder: not empty, not absolute, no "." or ".."
// segments, no empty segments, no backslashes or control characters.
bool isSafeRelativePath(const std::string& path);
// "org/name" (or "name") made of safe segments.
bool isValidRepoId(const std::string& repoId);
bool matchesPattern(const std::string& path, const std::string& pattern);
// "models--org--name".
std::string hubCacheFolderName(const std::string& repoId);

}  // namespace platform::hub
