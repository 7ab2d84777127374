#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tensor/IO/SafetensorsShards.h"

namespace fluxtext {

// The one rule for which files of a model folder are weights, whether they form a complete
// checkpoint and in which order to load them. Stateless; every call reads the folder afresh and
// none throws (an unlistable folder looks empty).
struct SafetensorsDirectory {
  using ShardComponents = tensor::io::SafetensorsShards::Shard;

  // Shards group by (stem, total), ordered by stem then total.
  struct Series {
    std::string stem;
    int64_t total;
    auto operator<=>(const Series&) const = default;
  };

  struct SeriesCheck {
    bool complete;
    std::vector<std::string> missing;  // absent shard names, or "No safetensors files found"
    bool operator==(const SeriesCheck&) const = default;
  };

  static constexpr const char* noFilesMessage = "No safetensors files found";

  // Weight files that exist (a link counts only when its target exists), ascending.
  static std::vector<std::string> reachableWeights(const std::filesystem::path& folder);
  // Weight files whose entry is itself a symbolic link, ascending.
  static std::vector<std::string> symlinkedWeights(const std::filesystem::path& folder);
  // The symlinked weights whose target is missing.
  static std::vector<std::string> unreachableWeights(const std::filesystem::path& folder);

  // "stem-00001-of-00004.safetensors" -> (stem, 1, 4); the stem may contain hyphens.
  static std::optional<ShardComponents> shardComponents(const std::string& name);
  // The five-digit canonical shard name.
  static std::string shardName(const std::string& stem, int64_t index, int64_t total);

  static SeriesCheck verifySeries(const std::filesystem::path& folder, const std::set<std::string>& singleFileNames,
                                  const std::vector<std::string>& singleFilePrefixes);
  static std::vector<std::string> filesToLoad(const std::filesystem::path& folder,
                                              const std::set<std::string>& singleFileNames,
                                              const std::vector<std::string>& singleFilePrefixes);

  // The distinct weight files named by the "weight_map" of an index file inside `folder`
  // (e.g. "model.safetensors.index.json"), in ascending order, joined to the folder. No value
  // when the index is unreadable or malformed, or names a file outside the folder (an absolute
  // path or a ".." segment).
  static std::optional<std::vector<std::filesystem::path>> indexedWeightFiles(const std::filesystem::path& folder,
                                                                              const std::string& indexName);

  // The path exists, is a directory (following links) and cannot be listed.
  static bool isDirectoryUnreadable(const std::filesystem::path& path);

  // Whether the path lies where a volume should be mounted while none is, so that writing
  // there would land on the disk below: either below a removable-media root (/Volumes, /media,
  // /run/media) with its nearest existing ancestor on the same file system as the folder holding
  // that root, or at or below a mount point of /etc/fstab that is not mounted now.
  static bool isOnUnmountedVolume(const std::filesystem::path& path);
  // The removable-media rule alone, with explicit roots (absolute, normalised).
  static bool isOnUnmountedVolume(const std::filesystem::path& path,
                                  const std::vector<std::filesystem::path>& mountRoots);
  // The fstab rule alone: `fstab` is the table's text, `mounted` the mount points in use.
  static bool isBelowUnmountedFstabEntry(const std::filesystem::path& path, const std::string& fstab,
                                         const std::set<std::string>& mounted);
  static const std::vector<std::filesystem::path>& defaultMountRoots();
};

}  // namespace fluxtext
