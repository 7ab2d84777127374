/*
 * Decides where a model's files live on disk, judges whether a folder already holds what a caller
 * wants, and starts downloads. The three download entry points share one shape: offline they
 * answer from the folder alone and throw on a miss; online they hand performDownload a callback
 * that turns the hub's "main" listing into the files to fetch. If that throws, a network failure
 * is forgiven when the folder already satisfies the request. weightsExist and
 * firstUnsatisfiedPattern supply most of those cache answers, and the validating functions at the
 * end keep remote names inside the model folder.
 */
#include "AudioCommon/Download/HuggingFaceDownloader.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/DownloadError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Hub/UserFolders.h"
#include "Platform/Hub/VersionRecord.h"
#include "Tensor/IO/SafetensorsShards.h"

namespace fs = std::filesystem;

namespace audio {
namespace {

const std::set<std::string>& weightFileExtensions() {
  static const std::set<std::string> extensions{"safetensors", "mlmodelc", "mlpackage"};
  return extensions;
}

bool somethingAt(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The folder plus a relative name. Unlike operator/, an absolute name stays below the folder
// instead of replacing it.
fs::path below(const fs::path& directory, const std::string& relative) {
  return fs::path(directory.string() + "/" + relative);
}

bool isBlank(const std::string& s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos; }

// An empty or blank variable counts as unset; otherwise it would yield a cache path relative to
// the working directory.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || isBlank(value)) return std::nullopt;
  return std::string(value);
}

// QWEN3_CACHE_DIR wins when both variables are set: with "/data" and the name "models-x" the base
// is "/data/models-x".
fs::path resolveBaseCacheDir(const std::string& cacheDirName) {
  if (auto v = environment("QWEN3_CACHE_DIR")) return fs::path(*v) / cacheDirName;
  if (auto v = environment("QWEN3_ASR_CACHE_DIR")) return fs::path(*v) / cacheDirName;
  // The one rule of every model store: the user's own caches folder, never a shared one.
  return platform::userCachesDirectory() / cacheDirName;
}

std::mutex& memoLock() {
  static std::mutex lock;
  return lock;
}
// Keyed by the full legacy path, so the same model under two base folders gets two answers. Access
// it only while holding memoLock().
std::map<std::string, bool>& legacyCacheProbe() {
  static std::map<std::string, bool> memo;
  return memo;
}

std::string extensionOf(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

}  // namespace

// Two layouts are possible. For "org/model" the flat legacy folder is base/org_model and the
// nested one base/models/org/model. The legacy folder is used only if it already holds weights;
// otherwise the nested one is created and returned.
fs::path HuggingFaceDownloader::getCacheDirectory(const std::string& modelId, const std::optional<Path>& basePath,
                                                  const std::string& cacheDirName) {
  const fs::path base = basePath ? *basePath : resolveBaseCacheDir(cacheDirName);
  const fs::path legacy = base / sanitizedCacheKey(modelId);
  bool populated;
  {
    // The lock is held through the disk probe, so concurrent callers probe a folder once. Both
    // outcomes are kept for the life of the process: weights placed in the legacy folder after a
    // negative probe do not change the choice.
    std::lock_guard<std::mutex> hold(memoLock());
    auto& memo = legacyCacheProbe();
    auto found = memo.find(legacy.string());
    if (found != memo.end()) {
      populated = found->second;
    } else {
      populated = weightsExist(legacy);
      memo.emplace(legacy.string(), populated);
    }
  }
  if (populated) return legacy;
  fs::path hub = base / "models";
  size_t start = 0;
  while (start <= modelId.size()) {
    const size_t slash = modelId.find('/', start);
    const std::string piece = modelId.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty pieces are dropped, so "org//model" and "org/model/" lead to the same folder as
    // "org/model".
    if (!piece.empty()) hub /= piece;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  fs::create_directories(hub);  // throws the file system's error
  return hub;
}

// Turns a model id into a single folder name. Different ids can share a key: "a/b" and "a_b" both
// become "a_b".
std::string HuggingFaceDownloader::sanitizedCacheKey(const std::string& modelId) {
  static const std::string allowed = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  std::string out;
  for (size_t i = 0; i < modelId.size();) {
    const unsigned char lead = static_cast<unsigned char>(modelId[i]);
    // One replacement per scalar: skip the whole UTF-8 sequence.
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the string is taken byte by byte, which keeps the index
    // within the string.
    if (i + length > modelId.size()) length = 1;
    char c = modelId[i];
    if (c == '/') c = '_';
    out.push_back(length == 1 && allowed.find(c) != std::string::npos ? c : '_');
    i += length;
  }
  // Trimming dots and underscores from both ends keeps the key from being hidden or naming a
  // parent folder: "../x" becomes ".._x" and then "x". An id with nothing else left gets the fixed
  // name "model".
  const size_t begin = out.find_first_not_of("._");
  if (begin == std::string::npos) return "model";
  out = out.substr(begin, out.find_last_not_of("._") - begin + 1);
  if (out.empty() || out == "." || out == "..") return "model";
  return out;
}

// Looks for weights in the top level of the folder, by extension alone, so a bundle that is itself
// a folder counts too. When a usable shard index is present, every shard it lists must also exist;
// only presence is checked, not size or content.
bool HuggingFaceDownloader::weightsExist(const fs::path& directory) {
  std::error_code ec;
  if (!somethingAt(directory)) return false;
  bool hasWeights = false;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    AudioLog::download.debug("Could not list directory " + directory.string() + ": " + ec.message());
  } else {
    for (const auto& entry : it) {
      if (weightFileExtensions().count(extensionOf(entry.path()))) {
        hasWeights = true;
        break;
      }
    }
  }
  if (!hasWeights) return false;

  // A folder without a usable index stands on its weight files; a refused name cannot be there.
  const auto index = tensor::io::SafetensorsShards::readIndex(directory);
  using State = tensor::io::SafetensorsShards::Index::State;
  if (index.state == State::refused) return false;
  // Without a usable index there is no list to check against, so the weight entry found above is
  // enough.
  if (index.state != State::usable) return true;
  for (const auto& shard : index.files) {
    if (!somethingAt(directory / shard)) {
      AudioLog::download.debug("weightsExist: missing shard " + shard + " in " + directory.string());
      return false;
    }
  }
  return true;
}

namespace {

// When the hub cannot be reached but the folder already holds what was asked for, the download
// succeeds on the cache.
bool fallsBackOnCache(const std::exception_ptr& error, bool cacheSuffices) {
  // Both conditions are needed. An error of another type is refused even when the cache is
  // complete, and the caller then rethrows the original.
  try {
    std::rethrow_exception(error);
  } catch (const AudioModelError& e) {
    return e.isNetworkFailure() && cacheSuffices;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Fetches config.json, the weights and the additional files. Offline, only the presence of weights
// is tested; online, the cache can stand in only if the additional files are there as well.
void HuggingFaceDownloader::downloadWeights(const std::string& modelId, const fs::path& directory,
                                            const std::vector<std::string>& additionalFiles, bool offlineMode,
                                            const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                                            const DownloadOptions& downloadOptions,
                                            const std::function<void(double)>& progressHandler) {
  if (offlineMode) {
    if (weightsExist(directory)) {
      if (progressHandler) progressHandler(1.0);
      return;
    }
    throw DownloadError::failedToDownload(modelId + " offline cache miss: no model weights in " + directory.string());
  }
  std::vector<std::string> patterns{"config.json"};
  // One additional name ending in ".safetensors" replaces the weight wildcard and the index:
  // "a.safetensors" and "vocab.json" give the patterns config.json, a.safetensors and vocab.json.
  bool namesWeights = false;
  for (const auto& f : additionalFiles)
    namesWeights = namesWeights || (f.size() >= 12 && f.compare(f.size() - 12, 12, ".safetensors") == 0);
  if (!namesWeights) {
    patterns.push_back("*.safetensors");
    patterns.push_back("model.safetensors.index.json");
  }
  // Skipping names already in the list keeps a caller's own "config.json" from appearing twice.
  for (const auto& f : additionalFiles)
    if (std::find(patterns.begin(), patterns.end(), f) == patterns.end()) patterns.push_back(f);

  const auto resolve = [&] {
    const auto manifest = fetchManifest(modelId, "main");
    auto files = manifest.matching(patterns);
    // Weight files the caller named are fetched as named; the index narrows only the wildcard.
    if (!namesWeights)
      if (const auto index = fetchShardIndex(modelId, manifest)) files = applyingShardIndex(files, *index);
    return files;
  };
  try {
    performDownload(
        modelId, directory, retryDelaysSeconds, downloadOptions,
        [&](double fraction, int64_t, int64_t, const std::string&) {
          if (progressHandler) progressHandler(fraction);
        },
        resolve);
  } catch (...) {
    if (!fallsBackOnCache(std::current_exception(), cachedBundleSatisfies(patterns, directory))) throw;
    AudioLog::download.error(modelId + ": Hub unreachable, using the complete cache in " + directory.string());
    if (progressHandler) progressHandler(1.0);
    return;
  }
  // Reached only when performDownload succeeded. The cache fallback has already returned, so its
  // folder is left as it was.
  if (const auto index =
          platform::files::InputFile::tryReadText((directory / "model.safetensors.index.json").string()))
    removeRedundantConsolidatedWeights(directory, *index);
}

// Entries may be exact names or wildcard patterns. Offline, each one must match something in the
// folder, and the first that does not is named in the error.
void HuggingFaceDownloader::downloadFiles(const std::string& modelId, const fs::path& directory,
                                          const std::vector<std::string>& files, bool offlineMode,
                                          const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                                          const DownloadOptions& downloadOptions,
                                          const std::function<void(double)>& progressHandler) {
  if (files.empty()) {
    if (progressHandler) progressHandler(1.0);
    return;
  }
  fs::create_directories(directory);
  if (offlineMode) {
    if (auto missing = firstUnsatisfiedPattern(files, directory))
      throw DownloadError::failedToDownload(modelId + " offline cache miss: nothing matching " + *missing + " in " +
                                            directory.string());
    if (progressHandler) progressHandler(1.0);
    return;
  }
  try {
    performDownload(
        modelId, directory, retryDelaysSeconds, downloadOptions,
        [&](double fraction, int64_t, int64_t, const std::string&) {
          if (progressHandler) progressHandler(fraction);
        },
        [&] { return fetchManifest(modelId, "main").matching(files); });
  } catch (...) {
    if (!fallsBackOnCache(std::current_exception(), !firstUnsatisfiedPattern(files, directory))) throw;
    AudioLog::download.error(modelId + ": Hub unreachable, every requested file is already cached");
    if (progressHandler) progressHandler(1.0);
  }
}

// Takes exact repository paths, not patterns, and passes the byte counts through to the caller's
// handler.
void HuggingFaceDownloader::downloadFilesByteWeighted(const std::string& modelId, const fs::path& directory,
                                                      const std::vector<std::string>& files, bool offlineMode,
                                                      const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                                                      const DownloadOptions& downloadOptions,
                                                      const ByteProgress& progressHandler) {
  if (files.empty()) {
    if (progressHandler) progressHandler(1.0, 0, 0, "");
    return;
  }
  fs::create_directories(directory);
  // Checked before the names are joined to the folder below: operator/ would let an absolute name
  // replace the folder, and ".." would climb out of it.
  for (const auto& file : files) validatedRelativePath(file);
  if (offlineMode) {
    for (const auto& file : files)
      if (!somethingAt(directory / file))
        throw DownloadError::failedToDownload(modelId + " offline cache miss: " + file + " is not present in " +
                                              directory.string());
    // No sizes are known here, so the counts 1 of 1 simply agree with the fraction 1.0.
    if (progressHandler) progressHandler(1.0, 1, 1, "");
    return;
  }
  const auto resolve = [&] {
    const auto manifest = fetchManifest(modelId, "main");
    std::vector<RepoFile> selected;
    for (const auto& path : files) {
      const auto listed = manifest.file(path);
      // A path that is not listed fails the whole request instead of being skipped.
      if (!listed) throw DownloadError::failedToDownload(modelId + "/" + path + ": not present in repository");
      selected.push_back(*listed);
    }
    return selected;
  };
  try {
    performDownload(modelId, directory, retryDelaysSeconds, downloadOptions, progressHandler, resolve);
  } catch (...) {
    bool cached = true;
    for (const auto& file : files) cached = cached && somethingAt(directory / file);
    if (!fallsBackOnCache(std::current_exception(), cached)) throw;
    AudioLog::download.error(modelId + ": Hub unreachable, every requested file is already cached");
    if (progressHandler) progressHandler(1.0, 1, 1, "");
  }
}

// Lists folders as well as files, so a pattern can match a bundle folder. A folder that cannot be
// opened gives an empty list, and an error on the way ends the listing with what was found so far.
std::vector<std::string> HuggingFaceDownloader::localRelativePaths(const fs::path& directory) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), directory, ec).generic_string();
    // Staging data is unfinished and must not satisfy a pattern. Recursion is switched off at the
    // folder itself, and the slash in the prefix test keeps a name such as ".incomplete-notes" in
    // the list.
    if (rel == ".incomplete" || rel.rfind(".incomplete/", 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    if (rel == platform::hub::VersionRecord::kFile) continue;  // the versions the files are, not one of them
    out.push_back(rel);
  }
  return out;
}

// Returns the first pattern, in the given order, that nothing in the folder meets; an empty result
// means all are met, as it does for an empty list.
std::optional<std::string> HuggingFaceDownloader::firstUnsatisfiedPattern(const std::vector<std::string>& patterns,
                                                                          const fs::path& directory) {
  std::optional<std::vector<std::string>> inventory;
  for (const auto& pattern : patterns) {
    if (pattern.find_first_of("*?[") != std::string::npos) {
      // The folder is walked at most once, and only if some pattern has a wildcard; plain names
      // need just an existence test.
      if (!inventory) inventory = localRelativePaths(directory);
      bool matched = false;
      for (const auto& path : *inventory)
        if (fnmatch(pattern.c_str(), path.c_str(), 0) == 0) {
          matched = true;
          break;
        }
      if (!matched) return pattern;
    } else if (!somethingAt(below(directory, pattern))) {
      return pattern;
    }
  }
  return std::nullopt;
}

// The weight wildcard and the index are left out of the pattern test because weightsExist has
// judged them: a model without an index is still complete.
bool HuggingFaceDownloader::cachedBundleSatisfies(const std::vector<std::string>& globs, const fs::path& directory) {
  if (!weightsExist(directory)) return false;
  std::vector<std::string> rest;
  for (const auto& g : globs)
    if (g != "*.safetensors" && g != "model.safetensors.index.json") rest.push_back(g);
  return !firstUnsatisfiedPattern(rest, directory);
}

// Accepts one or more pieces joined by single slashes and returns the path unchanged. "a/b.json"
// passes; "/a", "a//b", "a/" and "../a" throw.
std::string HuggingFaceDownloader::validatedRelativePath(const std::string& path) {
  static const std::regex piecePattern("^[A-Za-z0-9._-]+$");
  if (path.empty() || path[0] == '/') throw DownloadError::invalidRemoteFileName(path);
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (piece.empty() || piece == "." || piece == ".." || !std::regex_match(piece, piecePattern))
      throw DownloadError::invalidRemoteFileName(path);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

// Checks the joined path as well as the name, and returns the folder plus the name in the form the
// caller gave, not the absolute path used for comparing.
fs::path HuggingFaceDownloader::validatedLocalPath(const fs::path& directory, const std::string& relativePath) {
  const std::string rel = validatedRelativePath(relativePath);
  const fs::path candidate = directory / rel;
  // Compared as absolute paths: "." or "sub/.." clean to nothing on their own, which no full path
  // begins with.
  std::error_code ec;
  const fs::path absolute = fs::absolute(directory, ec);
  if (ec) throw DownloadError::invalidRemoteFileName(relativePath);
  std::string root = absolute.lexically_normal().string();
  // The closing slash makes the prefix test stop at a folder boundary: with root "/m/", "/m/a"
  // passes but "/m2/a" does not.
  if (root.empty() || root.back() != '/') root += '/';
  const std::string full = (absolute.lexically_normal() / rel).lexically_normal().string();
  if (full.rfind(root, 0) != 0) throw DownloadError::invalidRemoteFileName(relativePath);
  return candidate;
}

// Stricter than validatedRelativePath: a single name with no slash, no leading dot and no ".."
// anywhere, so "a..b" is refused here though it passes there.
std::string HuggingFaceDownloader::validatedRemoteFileName(const std::string& name) {
  static const std::regex namePattern("^[A-Za-z0-9._-]+$");
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.' || name.find("..") != std::string::npos ||
      !std::regex_match(name, namePattern))
    throw DownloadError::invalidRemoteFileName(name);
  return name;
}

}  // namespace audio
