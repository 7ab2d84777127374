#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/Download/DownloadOptions.h"

namespace audio {

// Where speech models live on disk and whether a model folder holds what a model needs. Only the
// offline side is built here: an online request fails with DownloadError::failedToDownload.
struct HuggingFaceDownloader {
  using Path = std::filesystem::path;

  static Path getCacheDirectory(const std::string& modelId, const std::optional<Path>& basePath,
                                const std::string& cacheDirName);
  static std::string sanitizedCacheKey(const std::string& modelId);
  // Never fails: a missing or unlistable folder answers false, a damaged shard index true.
  static bool weightsExist(const Path& directory);

  static void downloadWeights(const std::string& modelId, const Path& directory,
                              const std::vector<std::string>& additionalFiles, bool offlineMode,
                              const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                              const DownloadOptions& downloadOptions,
                              const std::function<void(double)>& progressHandler = {});
  static void downloadFiles(const std::string& modelId, const Path& directory, const std::vector<std::string>& files,
                            bool offlineMode, const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                            const DownloadOptions& downloadOptions,
                            const std::function<void(double)>& progressHandler = {});
  using ByteProgress = std::function<void(double, int64_t, int64_t, const std::string&)>;
  static void downloadFilesByteWeighted(const std::string& modelId, const Path& directory,
                                        const std::vector<std::string>& files, bool offlineMode,
                                        const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                                        const DownloadOptions& downloadOptions,
                                        const ByteProgress& progressHandler = {});

  static std::vector<std::string> localRelativePaths(const Path& directory);
  static std::optional<std::string> firstUnsatisfiedPattern(const std::vector<std::string>& patterns,
                                                            const Path& directory);
  static bool cachedBundleSatisfies(const std::vector<std::string>& globs, const Path& directory);

  // Path-safety checks; each throws DownloadError::invalidRemoteFileName carrying its input.
  static std::string validatedRelativePath(const std::string& path);
  static Path validatedLocalPath(const Path& directory, const std::string& relativePath);
  static std::string validatedRemoteFileName(const std::string& name);
};

}  // namespace audio
