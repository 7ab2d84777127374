#pragma once
// A download as the model hub's own client leaves it in its cache:
// <cache>/models--<org>--<name>/snapshots/<revision>/<path> is a relative link to
// ../../blobs/<digest> (one more "../" per sub-folder), and refs/main names the revision.

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

namespace testsupport {

// Copies every file under `folder` into the cache as a blob with a link to it in the snapshot;
// returns the snapshot folder. Files with equal contents share one blob, as in the hub's cache.
inline std::filesystem::path putInHubCache(const std::filesystem::path& folder, const std::filesystem::path& cache,
                                           const std::string& repository, const std::string& revision) {
  namespace fs = std::filesystem;
  std::string name = "models--";
  for (char c : repository) name += c == '/' ? std::string("--") : std::string(1, c);
  const fs::path repo = cache / name, blobs = repo / "blobs", snapshot = repo / "snapshots" / revision;
  fs::create_directories(blobs);
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs" / "main") << revision;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ostringstream digest;
    digest << std::hex << std::hash<std::string>{}(bytes) << bytes.size();
    const fs::path blob = blobs / digest.str();
    if (!fs::exists(blob)) fs::copy_file(entry.path(), blob);
    const fs::path link = snapshot / entry.path().lexically_relative(folder);
    fs::create_directories(link.parent_path());
    fs::create_symlink(blob.lexically_relative(link.parent_path()), link);
  }
  return snapshot;
}

}  // namespace testsupport
