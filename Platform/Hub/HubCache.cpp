/*
 * Locates the hub cache on disk, names repository folders in it, and traces a snapshot file back
 * to the blob behind it. No state is kept between calls: the environment and the links on disk are
 * read afresh.
 */
#include "Platform/Hub/HubCache.h"

#include <cstdlib>
#include <optional>

#include "Platform/Hub/UserFolders.h"

namespace fs = std::filesystem;

namespace platform::hub {

namespace {

// "~/models" loses its first two characters and is joined to the home folder, while "~name" is
// kept as a literal path.
std::optional<fs::path> folderFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  const std::string text = value;
  if (text == "~") return homeDirectory();
  if (text.rfind("~/", 0) == 0) return homeDirectory() / text.substr(2);
  return fs::path(text);
}

}  // namespace

fs::path hubCacheDirectory() {
  if (auto cache = folderFromEnvironment("HF_HUB_CACHE")) return *cache;
  if (auto home = folderFromEnvironment("HF_HOME")) return *home / "hub";
  return homeDirectory() / ".cache" / "huggingface" / "hub";
}

std::string hubCacheFolderName(const std::string& repoId) {
  std::string out = "models--";
  for (char c : repoId) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  return out;
}

std::optional<fs::path> snapshotBlob(const fs::path& file) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  // The folders as they are on disk, so that a snapshot folder linked in from elsewhere is not
  // taken for one of the cache's.
  const fs::path folder = fs::canonical(absolute.parent_path(), ec);
  if (ec) return std::nullopt;
  // Climbs until the parent is "snapshots": for models--a--b/snapshots/rev/sub/x it passes "sub"
  // and matches at "rev". The root has no relative path, which ends the climb.
  for (fs::path at = folder; at.has_relative_path(); at = at.parent_path()) {
    const fs::path snapshots = at.parent_path(), repository = snapshots.parent_path();
    if (snapshots.filename() != "snapshots" || repository.filename().string().rfind("models--", 0) != 0) continue;
    const fs::path blob = fs::canonical(absolute, ec);
    if (ec || blob.parent_path() != repository / "blobs" || !fs::is_regular_file(blob, ec)) return std::nullopt;
    return blob;
  }
  return std::nullopt;
}

}  // namespace platform::hub
