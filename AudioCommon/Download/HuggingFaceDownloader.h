#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "AudioCommon/Download/DownloadChunk.h"
#include "AudioCommon/Download/DownloadOptions.h"
#include "AudioCommon/Download/RepoManifest.h"

namespace platform::hub {
class HttpClient;
struct HttpResponse;
}  // namespace platform::hub

namespace audio {

class ChunkedFileWriter;
class RangedDownloadProgress;

// The speech-model downloader: where models live on disk, whether a model folder holds what a
// model needs, and fetching repositories from the model hub (listing, whole and ranged resumable
// transfers, verification, retries, the stall watchdog, the cache fallback). Downloads run on the
// calling thread and stop when its DownloadTask is cancelled (AudioModelError::cancelled()).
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

  // The files below `directory` by their "/"-separated paths, without the staging area and the
  // record of their versions.
  static std::vector<std::string> localRelativePaths(const Path& directory);
  static std::optional<std::string> firstUnsatisfiedPattern(const std::vector<std::string>& patterns,
                                                            const Path& directory);
  static bool cachedBundleSatisfies(const std::vector<std::string>& globs, const Path& directory);

  // Path-safety checks; each throws DownloadError::invalidRemoteFileName carrying its input.
  static std::string validatedRelativePath(const std::string& path);
  static Path validatedLocalPath(const Path& directory, const std::string& relativePath);
  static std::string validatedRemoteFileName(const std::string& name);

  // --- Settings, read from the environment at every use; a malformed value means the default.
  // $HF_ENDPOINT, trimmed, when it is an http(s) address with a host.
  static std::optional<std::string> resolvedEndpoint();
  static int64_t rangedDownloadThresholdBytes();  // $HF_DOWNLOAD_RANGE_THRESHOLD, 8 MiB
  static int64_t rangedDownloadChunkBytes();      // $HF_DOWNLOAD_RANGE_CHUNK, 8 MiB
  static int downloadRangeConcurrency();          // $HF_DOWNLOAD_RANGE_CONCURRENCY, 1 to 16, 16
  static int downloadStallTimeoutSeconds();       // $HF_DOWNLOAD_STALL_TIMEOUT, 300
  // Routes transfers through the background transfer coordinator while set (absent at start).
  static std::optional<BackgroundTransferConfiguration> backgroundTransfer();
  static void setBackgroundTransfer(const std::optional<BackgroundTransferConfiguration>& configuration);

  // --- The hub: addresses, authorisation, the repository manifest.
  static std::string hubBaseURL();
  static std::string resolveURL(const std::string& modelId, const std::string& file);
  // A client that sends the hub token ($HF_TOKEN, else $HUGGING_FACE_HUB_TOKEN) only to the hub's
  // own origin, never over plain http to another host, and never across a redirect elsewhere.
  static platform::hub::HttpClient hubClient();
  static std::optional<std::string> headerString(const platform::hub::HttpResponse& response, const std::string& name);
  static RepoManifest fetchManifest(const std::string& modelId, const std::string& revision);
  static std::vector<RepoFile> parseTreePage(const std::string& body, const std::string& modelId);
  static std::optional<std::string> nextPageURL(const std::string& linkHeader);
  static std::optional<std::string> fetchShardIndex(const std::string& modelId, const RepoManifest& manifest);
  static std::vector<RepoFile> applyingShardIndex(const std::vector<RepoFile>& files, const std::string& indexData);
  static void removeRedundantConsolidatedWeights(const Path& directory, const std::string& indexData);
  static std::optional<std::set<std::string>> safetensorsTensorNames(const Path& file);
  static std::optional<std::string> fileSHA256(const Path& file);

  // --- Transfers of listed files into a model folder.
  static void downloadManifestFiles(const std::vector<RepoFile>& files, const std::string& modelId,
                                    const Path& directory, const ByteProgress& progressHandler = {});
  static void downloadWhole(const RepoFile& file, const std::string& modelId, const Path& destination);
  static void downloadRanged(const RepoFile& file, const std::string& modelId, const Path& destination,
                             const Path& stagingRoot, int64_t completedBeforeFile, int64_t totalBytes,
                             const ByteProgress& progressHandler = {});
  static void downloadRangeChunk(const std::string& url, const std::string& label, const DownloadChunk& chunk,
                                 ChunkedFileWriter& writer, RangedDownloadProgress& state);
  static void verifyDownloaded(const RepoFile& file, const Path& path, const std::string& modelId);
  static void removeStagingDirectoryIfEmpty(const Path& directory);

  // --- Staging files.
  static std::string stableDiscriminator(const std::string& text);
  static std::string stagingName(const std::string& repoPath);
  static int64_t localFileSize(const Path& path);

  // --- The driver.
  using Resolve = std::function<std::vector<RepoFile>()>;
  static void performDownload(const std::string& modelId, const Path& directory,
                              const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                              const DownloadOptions& downloadOptions, const ByteProgress& progressHandler,
                              const Resolve& resolve);
  // Runs `operation` until it succeeds, waiting the delays in force between attempts; a
  // cancellation is never retried. Gives the operation's value or throws its last error.
  template <typename Operation>
  static auto withDownloadRetries(const std::string& modelId,
                                  const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                                  const DownloadOptions& downloadOptions, Operation&& operation) {
    using T = decltype(operation());
    if constexpr (std::is_void_v<T>) {
      retryLoop(modelId, retryDelaysSeconds, downloadOptions, operation);
    } else {
      std::optional<T> value;
      retryLoop(modelId, retryDelaysSeconds, downloadOptions, [&] { value.emplace(operation()); });
      return std::move(*value);
    }
  }
  // Runs `operation` (given a tick to call on progress) and fails it with DownloadError::stalled
  // once no tick came for `stallTimeoutSeconds`.
  static void withDownloadStallGuard(const std::string& modelId, int stallTimeoutSeconds,
                                     const std::function<void(const std::function<void(double)>& tick)>& operation);
  static bool isLikelyNetworkFailure(const std::exception_ptr& error);
  // For a host that is told its background transfers' events are all delivered.
  static void handleBackgroundSessionEvents(const std::string& identifier, std::function<void()> completionHandler);

 private:
  static void retryLoop(const std::string& modelId, const std::optional<std::vector<int64_t>>& retryDelaysSeconds,
                        const DownloadOptions& downloadOptions, const std::function<void()>& operation);
};

}  // namespace audio
