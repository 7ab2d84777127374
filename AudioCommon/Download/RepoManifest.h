#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio {

// One file of a hub repository as its listing describes it.
struct RepoFile {
  std::string path;                   // from the repository root, "/"-separated
  int64_t size = 0;                   // 0 when the listing gives no usable size
  std::optional<std::string> sha256;  // 64 lowercase hex digits, for large-file-storage files
  std::optional<std::string> oid = std::nullopt;  // the entry's object id, which changes with its content
  bool operator==(const RepoFile&) const = default;
};

// A repository's whole file list at one revision, in listing order with unique paths.
struct RepoManifest {
  std::string modelId;
  std::string revision;
  std::vector<RepoFile> files;

  int64_t totalBytes() const;
  // The files whose whole path matches one of the shell patterns ("*" also matches "/"); every
  // file for an empty list.
  std::vector<RepoFile> matching(const std::vector<std::string>& globs) const;
  std::optional<RepoFile> file(const std::string& path) const;
};

}  // namespace audio
