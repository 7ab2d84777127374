/*
 * Decides which safetensors files of a model folder can be loaded, whether they make up a whole
 * checkpoint, and whether a path sits where a disk should be mounted but is not. The weight
 * queries filter the folder listing of SafetensorsShards, either by following links or by looking
 * at the links themselves, and verifySeries() and the fallback of filesToLoad() work on the
 * reachable names. The mount checks combine two rules: one compares device numbers under known
 * mount roots, the other compares fstab with the mounts in use.
 */
#include "FluxTextEncoders/Loading/SafetensorsDirectory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "Tensor/IO/SafetensorsShards.h"

namespace fs = std::filesystem;
using tensor::io::SafetensorsShards;

namespace fluxtext {

namespace {

constexpr std::string_view kSuffix = ".safetensors";

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// An error on the way, such as a folder that may not be searched, counts as absent instead of
// throwing.
bool existsFollowingLinks(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool isSymlink(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone is still recognised
  // as a link.
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() == fs::file_type::symlink;
}

}  // namespace

std::vector<std::string> SafetensorsDirectory::reachableWeights(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& name : SafetensorsShards::folderFiles(folder))
    if (existsFollowingLinks(folder / name)) out.push_back(name);
  return out;
}

std::vector<std::string> SafetensorsDirectory::symlinkedWeights(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& name : SafetensorsShards::folderFiles(folder))
    if (isSymlink(folder / name)) out.push_back(name);
  return out;
}

std::vector<std::string> SafetensorsDirectory::unreachableWeights(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& name : symlinkedWeights(folder))
    if (!existsFollowingLinks(folder / name)) out.push_back(name);
  return out;
}

std::optional<SafetensorsDirectory::ShardComponents> SafetensorsDirectory::shardComponents(const std::string& name) {
  return SafetensorsShards::shardOf(name);
}

std::string SafetensorsDirectory::shardName(const std::string& stem, int64_t index, int64_t total) {
  char buf[64];
  // Five digits is a minimum width: index 3 of 4 gives "-00003-of-00004", while 123456 would keep
  // all six digits.
  std::snprintf(buf, sizeof buf, "-%05lld-of-%05lld", static_cast<long long>(index), static_cast<long long>(total));
  return stem + buf + std::string(kSuffix);
}

// The folder passes as soon as one rule accepts it: a known single file name, a known prefix, no
// numbered shards at all, or one series without gaps. Otherwise the series with the fewest absent
// shards is reported, the first in stem and total order on a tie.
SafetensorsDirectory::SeriesCheck SafetensorsDirectory::verifySeries(
    const fs::path& folder, const std::set<std::string>& singleFileNames,
    const std::vector<std::string>& singleFilePrefixes) {
  auto names = reachableWeights(folder);
  if (names.empty()) return {false, {noFilesMessage}};
  for (const auto& name : names)
    if (singleFileNames.count(name)) return {true, {}};
  for (const auto& name : names)
    for (const auto& p : singleFilePrefixes)
      if (startsWith(name, p)) return {true, {}};

  std::map<Series, std::set<int64_t>> series;
  // The total is part of the key, so shards "of-00002" and "of-00004" with the same stem form
  // separate series and cannot fill each other's gaps.
  for (const auto& name : names)
    if (auto c = shardComponents(name)) series[{c->stem, c->total}].insert(c->index);
  if (series.empty()) return {true, {}};

  const Series* best = nullptr;
  std::vector<int64_t> bestMissing;
  for (const auto& [key, present] : series) {
    std::vector<int64_t> missing;
    for (int64_t i = 1; i <= key.total; ++i)
      if (!present.count(i)) missing.push_back(i);
    if (missing.empty()) return {true, {}};
    if (!best || missing.size() < bestMissing.size()) {
      // Pointing at the key is fine because the map is not changed any more. With shards 1, 2 and
      // 4 of 4 present, bestMissing holds just 3.
      best = &key;
      bestMissing = std::move(missing);
    }
  }
  SeriesCheck result{false, {}};
  for (int64_t i : bestMissing) result.missing.push_back(shardName(best->stem, i, best->total));
  return result;
}

std::vector<std::string> SafetensorsDirectory::filesToLoad(const fs::path& folder,
                                                           const std::set<std::string>& singleFileNames,
                                                           const std::vector<std::string>& singleFilePrefixes) {
  // The index's shards when every one of them is there; a stale or partial index leaves the choice
  // to the files themselves.
  const auto listing = SafetensorsShards::list(folder);
  if (listing.source == SafetensorsShards::Listing::Source::index && !listing.files.empty() &&
      std::all_of(listing.files.begin(), listing.files.end(),
                  [&](const std::string& name) { return existsFollowingLinks(folder / name); }))
    return listing.files;
  return SafetensorsShards::choose(reachableWeights(folder), singleFileNames, singleFilePrefixes).files;
}

std::optional<std::vector<fs::path>> SafetensorsDirectory::indexedWeightFiles(const fs::path& folder,
                                                                              const std::string& indexName) {
  const auto index = SafetensorsShards::readIndex(folder, indexName);
  // An index that is not usable gives no value rather than a partial list. Unlike filesToLoad(),
  // this method does not test whether the named files exist.
  if (index.state != SafetensorsShards::Index::State::usable) return std::nullopt;
  std::vector<fs::path> out;
  for (const auto& name : index.files) out.push_back(folder / name);
  return out;
}

bool SafetensorsDirectory::isDirectoryUnreadable(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  // Constructing the iterator opens the folder, so a refusal shows up in ec without walking the
  // entries.
  fs::directory_iterator it(path, ec);
  return static_cast<bool>(ec);
}

const std::vector<fs::path>& SafetensorsDirectory::defaultMountRoots() {
  // /mnt is left out: plain folders there are common, so only fstab says what belongs there.
  static const std::vector<fs::path> roots = {"/Volumes", "/media", "/run/media"};
  return roots;
}

namespace {

// A file that can't be opened yields an empty string; without an fstab the rule built on it
// therefore finds no entry.
std::string readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// fstab and mountinfo write blanks and backslashes in paths as octal escapes ("\040").
std::string unescapeOctal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::set<std::string> currentMountPoints() {
  std::set<std::string> points;
  std::istringstream lines(readText("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // The mount point is the fifth field. Splitting at blanks works because blanks inside paths
    // are escaped, so decoding has to come after the split.
    if (fields >> id >> parent >> device >> root >> point) points.insert(unescapeOctal(point));
  }
  return points;
}

// Compares whole path components, so /mnt/database is not taken to be below /mnt/data.
bool isAtOrBelow(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

bool SafetensorsDirectory::isBelowUnmountedFstabEntry(const fs::path& path, const std::string& fstab,
                                                      const std::set<std::string>& mounted) {
  std::error_code ec;
  // Normalised by its text alone: symbolic links in the path are not resolved for this rule.
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  std::istringstream lines(fstab);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string device, point;
    if (!(fields >> device >> point) || device.empty() || device[0] == '#') continue;
    point = unescapeOctal(point);
    // Entries without an absolute mount point, such as "none" for swap, are passed over, and so is
    // the root, which every absolute path lies below.
    if (point.empty() || point[0] != '/' || point == "/") continue;
    fs::path mountPoint = fs::path(point).lexically_normal();
    std::string normal = mountPoint.string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    // Trailing separators are gone by now, so the text can match the spelling in the mount table.
    if (mounted.count(normal)) continue;
    if (isAtOrBelow(absolute, normal)) return true;
  }
  return false;
}

bool SafetensorsDirectory::isOnUnmountedVolume(const fs::path& path) {
  if (isOnUnmountedVolume(path, defaultMountRoots())) return true;
  // Both tables are read afresh on each call that gets here, so a disk mounted in the meantime is
  // noticed.
  return isBelowUnmountedFstabEntry(path, readText("/etc/fstab"), currentMountPoints());
}

namespace {

std::optional<dev_t> deviceOf(const fs::path& path) {
  struct stat st;
  // stat follows links, so the number is that of the file system holding the target.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// Folds ASCII letters only; the bytes of other UTF-8 characters pass unchanged.
std::string lowercase(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Whether `path` (absolute, normalised) equals `root` or lies below it; letter case is ignored
// so that /volumes/x is judged like /Volumes/x.
bool isWithin(const fs::path& path, const fs::path& root, bool* atRoot) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || lowercase(p->string()) != lowercase(r->string())) return false;
  }
  *atRoot = p == path.end();
  return true;
}

}  // namespace

bool SafetensorsDirectory::isOnUnmountedVolume(const fs::path& path, const std::vector<fs::path>& mountRoots) {
  std::error_code ec;
  fs::path current = fs::absolute(path, ec).lexically_normal();
  if (ec) return false;
  // A trailing separator leaves an empty last component, which parent_path() drops; the root is
  // kept as it is.
  if (current.has_filename() == false && current != current.root_path()) current = current.parent_path();
  // Climbs to the nearest existing ancestor: with no disk attached, /Volumes/Disk/models ends at
  // /Volumes. A path that is its own parent ends the search.
  while (!fs::exists(current, ec)) {
    fs::path parent = current.parent_path();
    if (parent == current) return false;
    current = parent;
  }
  // Resolving links judges the path by where it really lies, so a link elsewhere that leads below
  // a mount root is covered too.
  fs::path existing = fs::canonical(current, ec);
  if (ec) existing = current;

  // The first root that contains the path decides; later roots are not consulted.
  for (const auto& root : mountRoots) {
    bool atRoot = false;
    if (!isWithin(existing, root, &atRoot)) continue;
    auto here = deviceOf(existing);
    auto host = deviceOf(root.parent_path());
    // A mounted disk normally has its own device number. Equal numbers mean that /Volumes/Disk,
    // say, is a plain folder on the file system of "/", so writing there would fill the wrong
    // disk.
    if (here && host) return *here == *host;
    // Without device numbers only the bare mount root is known to hold no volume.
    return atRoot;
  }
  return false;
}

}  // namespace fluxtext
