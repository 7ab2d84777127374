// Transfers of listed repository files into a model folder: small files whole, large ones as
// concurrent byte ranges into a resumable staging file. A file is verified (size, and SHA-256
// where the listing gives one) before it is moved to its final name, so that name only ever holds
// a complete file.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/DownloadError.h"
#include "AudioCommon/Download/DownloadTask.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "AudioCommon/Download/RangedDownloadProgress.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/TransferLock.h"
#include "Platform/Hub/HttpClient.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Hub/VersionRecord.h"
#include "Platform/Logging/ProgressLog.h"

namespace fs = std::filesystem;
using platform::hub::HttpClient;
using platform::hub::HubError;

namespace audio {
namespace {

// The lock of one file's transfer. While another holder works the wait counts as activity for
// the stall watchdog, since that holder is the one making progress; a cancelled task stops it.
platform::files::TransferLock transferLock(const fs::path& path) {
  const auto task = DownloadTask::current();
  try {
    return platform::files::TransferLock(path, [&] {
      task->noteActivity();
      if (!task->sleepFor(std::chrono::milliseconds(100))) task->check();
    });
  } catch (const platform::files::FileError&) {
    throw DownloadError::failedToDownload("could not create lock file at " + path.string());
  }
}

std::string labelOf(const std::string& modelId, const RepoFile& file) { return modelId + "/" + file.path; }

// A transfer stopped by its task's cancellation is a cancellation, not a network failure.
[[noreturn]] void rethrowStopped(const HubError& error, const DownloadTask& task) {
  if (error.kind() == HubError::Kind::aborted && task.isCancelled()) throw AudioModelError::cancelled();
  throw error;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Moves a verified file to its final name.
void place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::is_regular_file(to, ec)) fs::remove(to, ec);
  fs::rename(from, to);  // throws the file system's error
}

// Where a whole file lands before it is verified: beside its final name, hidden.
fs::path landingPath(const fs::path& destination) {
  return destination.parent_path() / ("." + destination.filename().string() + ".download");
}

// Every byte that arrives tells the stall watchdog above `task` that the download is alive.
std::function<void(int64_t)> activityOf(const std::shared_ptr<DownloadTask>& task) {
  return [task](int64_t) { task->noteActivity(); };
}

// One range into the writer. `check` sees each 206 answer before its body is written.
void fetchRange(const HttpClient& client, const std::string& url, const std::string& label, const DownloadChunk& chunk,
                ChunkedFileWriter& writer, RangedDownloadProgress& state, const std::shared_ptr<DownloadTask>& task,
                const std::function<bool()>& shouldAbort,
                const std::function<void(const platform::hub::HttpResponse&)>& check) {
  HttpClient::Request request;
  request.headers.push_back("Range: bytes=" + std::to_string(chunk.start) + "-" + std::to_string(chunk.end));
  request.requestTimeoutSeconds = 120;
  request.maxBodyBytes = chunk.length();
  request.shouldAbort = shouldAbort;
  request.onReceived = activityOf(task);
  const auto response = client.get(url, request);
  const std::string part = label + " part " + std::to_string(chunk.index);
  if (response.status != 206)
    throw DownloadError::failedToDownload(part + ": expected HTTP 206, got " + std::to_string(response.status));
  if (response.oversized)
    throw DownloadError::failedToDownload(part + ": got more than " + std::to_string(chunk.length()) +
                                          " bytes, expected " + std::to_string(chunk.length()));
  if (static_cast<int64_t>(response.body.size()) != chunk.length())
    throw DownloadError::failedToDownload(part + ": got " + std::to_string(response.body.size()) + " bytes, expected " +
                                          std::to_string(chunk.length()));
  if (check) check(response);
  writer.write(response.body, chunk.start, chunk.index);
  state.addCompletedBytes(static_cast<int64_t>(response.body.size()));
}

// The hub's entity tag of a range answer, to tell whether the file changed between ranges.
std::optional<std::string> entityTag(const platform::hub::HttpResponse& response) {
  for (const char* name : {"x-linked-etag", "etag"})
    if (auto v = HuggingFaceDownloader::headerString(response, name); v && !v->empty()) return v;
  return std::nullopt;
}

// What a staging file's chunks are recorded as being of: the listing's digest when it gives one,
// else the hub's entity tag of the ranges.
constexpr const char* kDigestVersion = "sha256:";
constexpr const char* kTagVersion = "etag:";

std::optional<std::string> recordedTag(const ChunkedFileWriter& writer) {
  const auto version = writer.version();
  if (!version || version->rfind(kTagVersion, 0) != 0) return std::nullopt;
  return version->substr(std::string(kTagVersion).size());
}

const std::string kChanged = "the file changed on the hub during the download";

// Fetches `pending` with at most `concurrency` requests in flight, started in plan order; the first
// failure stops the others and is thrown.
void fetchRanges(const std::string& url, const std::string& label, const std::vector<DownloadChunk>& pending,
                 ChunkedFileWriter& writer, RangedDownloadProgress& state, int concurrency) {
  const auto task = DownloadTask::current();
  const HttpClient client = HuggingFaceDownloader::hubClient();
  std::atomic<size_t> nextChunk{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::exception_ptr firstError;
  // The ranges of this run must be of the version whose chunks the staging file already holds.
  std::optional<std::string> firstTag = recordedTag(writer);
  const bool versionKnown = writer.version().has_value();
  bool changed = false;

  auto check = [&](const platform::hub::HttpResponse& response) {
    const auto tag = entityTag(response);
    std::lock_guard<std::mutex> hold(errorLock);
    if (!tag) return;
    if (!firstTag) {
      firstTag = tag;
      if (!versionKnown) writer.adoptVersion(kTagVersion + *tag);
    }
    if (*firstTag != *tag) {
      changed = true;
      throw DownloadError::failedToDownload(label + ": " + kChanged);
    }
  };
  auto worker = [&] {
    const auto shouldAbort = [&] { return failed.load() || task->isCancelled(); };
    for (;;) {
      if (shouldAbort()) return;
      const size_t i = nextChunk.fetch_add(1);
      if (i >= pending.size()) return;
      try {
        fetchRange(client, url, label, pending[i], writer, state, task, shouldAbort, check);
      } catch (...) {
        std::lock_guard<std::mutex> hold(errorLock);
        if (!failed.exchange(true)) firstError = std::current_exception();
        return;
      }
    }
  };
  const size_t threads = std::min<size_t>(static_cast<size_t>(std::max(concurrency, 1)), pending.size());
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  if (task->isCancelled()) throw AudioModelError::cancelled();
  if (firstError) {
    if (changed) throw DownloadError::failedToDownload(label + ": " + kChanged);
    try {
      std::rethrow_exception(firstError);
    } catch (const HubError& e) {
      rethrowStopped(e, *task);
    }
  }
}

// The entity tag the hub gives the file now, from the answer to its first byte.
std::optional<std::string> currentTag(const std::string& url, const std::string& label) {
  const auto task = DownloadTask::current();
  HttpClient::Request request;
  request.headers.push_back("Range: bytes=0-0");
  request.requestTimeoutSeconds = 120;
  request.maxBodyBytes = 1;
  request.shouldAbort = [task] { return task->isCancelled(); };
  platform::hub::HttpResponse response;
  try {
    response = HuggingFaceDownloader::hubClient().get(url, request);
  } catch (const HubError& e) {
    rethrowStopped(e, *task);
  }
  if (response.status != 206)
    throw DownloadError::failedToDownload(label + " part 0: expected HTTP 206, got " + std::to_string(response.status));
  return entityTag(response);
}

// Records the version a file now holds, beside it in the model folder.
void recordVersion(platform::hub::VersionRecord& versions, const std::string& path,
                   const std::optional<std::string>& listed) {
  try {
    versions.record(path, listed);
  } catch (const HubError& e) {
    throw DownloadError::failedToDownload(e.what());
  }
}

}  // namespace

int64_t HuggingFaceDownloader::localFileSize(const Path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

std::string HuggingFaceDownloader::stableDiscriminator(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char out[9];
  std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(hash & 0xffffffffu));
  return out;
}

std::string HuggingFaceDownloader::stagingName(const std::string& repoPath) {
  std::string flat = repoPath;
  std::replace(flat.begin(), flat.end(), '/', '_');
  return stableDiscriminator(repoPath) + "-" + flat;
}

void HuggingFaceDownloader::downloadManifestFiles(const std::vector<RepoFile>& files, const std::string& modelId,
                                                  const Path& directory, const ByteProgress& progressHandler) {
  int64_t total = 0;
  for (const auto& f : files) total += f.size;
  int64_t completed = 0;
  auto report = [&](int64_t done, const std::string& path) {
    if (!progressHandler) return;
    if (total < 1) {
      progressHandler(1.0, done, total, path);
      return;
    }
    const int64_t c = std::clamp<int64_t>(done, 0, total);
    progressHandler(static_cast<double>(c) / static_cast<double>(total), c, total, path);
  };
  const auto task = DownloadTask::current();
  for (const auto& file : files) {
    task->check();
    const fs::path destination = validatedLocalPath(directory, file.path);
    fs::create_directories(destination.parent_path());
    // A file of the listed size is kept only while it is the listed version: after a version
    // change on the hub it would otherwise stay beside the new version's other files.
    const auto listed = platform::hub::listedVersion(file.sha256, file.oid);
    const auto present = [&](const platform::hub::VersionRecord& versions) {
      return localFileSize(destination) == file.size && versions.holds(file.path, listed, file.sha256, destination);
    };
    if (present(platform::hub::VersionRecord(directory))) {
      completed += file.size;
      report(completed, file.path);
      continue;
    }
    report(completed, file.path);
    {
      // One download of this file at a time, across processes: a second one waits, then finds it.
      const auto lock = transferLock(directory / ".incomplete" / (stagingName(file.path) + ".lock"));
      platform::hub::VersionRecord versions(directory);
      if (!present(versions)) {
        if (file.size < rangedDownloadThresholdBytes())
          downloadWhole(file, modelId, destination);
        else
          downloadRanged(file, modelId, destination, directory, completed, total, progressHandler);
      }
      recordVersion(versions, file.path, listed);
    }
    completed += file.size;
    report(completed, file.path);
  }
  removeStagingDirectoryIfEmpty(directory);
  if (total == 0 && progressHandler) progressHandler(1.0, 0, 0, "");
}

void HuggingFaceDownloader::downloadWhole(const RepoFile& file, const std::string& modelId, const Path& destination) {
  const std::string url = resolveURL(modelId, file.path);
  const std::string label = labelOf(modelId, file);
  const fs::path landing = landingPath(destination);
  const auto task = DownloadTask::current();
  if (const auto background = backgroundTransfer()) {
    BackgroundTransferCoordinator::coordinator(*background)->download(file, url, label, landing);
  } else {
    HttpClient::Request request;
    request.requestTimeoutSeconds = 120;
    request.shouldAbort = [task] { return task->isCancelled(); };
    request.onReceived = activityOf(task);
    // The listed size bounds the body: a hub that sends more is stopped there.
    request.maxBodyBytes = std::max<int64_t>(file.size, 0);
    platform::hub::HttpResponse response;
    try {
      response = hubClient().download(url, landing, platform::logging::TransferProgress(label, file.size), request);
    } catch (const HubError& e) {
      rethrowStopped(e, *task);
    }
    if (response.status != 200) {  // the client keeps nothing of any other answer
      removeQuietly(landing);
      throw DownloadError::failedToDownload(label + ": HTTP " + std::to_string(response.status));
    }
    if (response.oversized)  // nothing was kept
      throw DownloadError::failedToDownload(label + ": wrote more than " + std::to_string(file.size) +
                                            " bytes, expected " + std::to_string(file.size));
  }
  verifyDownloaded(file, landing, modelId);
  try {
    place(landing, destination);
  } catch (...) {
    removeQuietly(landing);
    throw;
  }
}

void HuggingFaceDownloader::downloadRanged(const RepoFile& file, const std::string& modelId, const Path& destination,
                                           const Path& stagingRoot, int64_t completedBeforeFile, int64_t totalBytes,
                                           const ByteProgress& progressHandler) {
  const fs::path stagingFolder = stagingRoot / ".incomplete";
  fs::create_directories(stagingFolder);
  const fs::path staging = stagingFolder / stagingName(file.path);
  const fs::path sidecar = staging.string() + ".chunks";
  const auto plan = makeDownloadChunks(file.size, rangedDownloadChunkBytes());
  const std::string label = labelOf(modelId, file);
  // The listing's digest names the version the chunks belong to; without one the hub's entity tag
  // does, and a resumed staging file is checked against it before any chunk is added.
  const std::optional<std::string> listedVersion =
      file.sha256 ? std::optional<std::string>(kDigestVersion + *file.sha256) : std::nullopt;
  auto writer = std::make_shared<ChunkedFileWriter>(staging, sidecar, file.size, static_cast<int64_t>(plan.size()),
                                                    listedVersion);
  const auto background = backgroundTransfer();
  if (!listedVersion && !background && !writer->completed().empty()) {
    const auto recorded = recordedTag(*writer);
    const auto current = currentTag(resolveURL(modelId, file.path), label);
    if (!recorded || recorded != current) {
      // Chunks of an unknown or other version: start over.
      writer->close();
      removeQuietly(staging);
      removeQuietly(sidecar);
      writer = std::make_shared<ChunkedFileWriter>(staging, sidecar, file.size, static_cast<int64_t>(plan.size()));
      if (current) writer->adoptVersion(kTagVersion + *current);
    }
  }
  if (background) {
    if (writer->resumedExistingFile())
      for (const auto& chunk : plan) BackgroundTransferCoordinator::spliceHeldChunk(staging, chunk, *writer);
    else
      BackgroundTransferCoordinator::discardHeldChunks(staging, plan);
  }
  const auto done = writer->completed();
  // The caller's handler counts the whole listing; the progress lines count this file's bytes.
  auto lines = std::make_shared<platform::logging::TransferProgress>(label, file.size);
  auto shown = [progressHandler, lines, completedBeforeFile, size = file.size](
                   double fraction, int64_t received, int64_t total, const std::string& path) {
    (*lines)(received - completedBeforeFile, size);
    if (progressHandler) progressHandler(fraction, received, total, path);
  };
  auto progress = std::make_shared<RangedDownloadProgress>(completedBeforeFile, totalBytes, file.path, shown);
  std::vector<DownloadChunk> pending;
  for (const auto& chunk : plan) {
    if (done.count(chunk.index))
      progress->addCompletedBytes(chunk.length());
    else
      pending.push_back(chunk);
  }
  if (!pending.empty()) {
    const std::string url = resolveURL(modelId, file.path);
    try {
      if (background)
        BackgroundTransferCoordinator::coordinator(*background)
            ->download(pending, url, label, writer, staging, sidecar, file.size, static_cast<int64_t>(plan.size()),
                       progress);
      else
        fetchRanges(url, label, pending, *writer, *progress, downloadRangeConcurrency());
    } catch (const AudioModelError& e) {
      writer->close();
      // Ranges of two versions of the file cannot make one: start afresh next time.
      if (e.isDownloadFailure() && std::string(e.what()).find("the file changed on the hub") != std::string::npos) {
        removeQuietly(staging);
        removeQuietly(sidecar);
      }
      throw;
    } catch (...) {
      writer->close();
      throw;
    }
  }
  writer->close();
  try {
    verifyDownloaded(file, staging, modelId);
  } catch (...) {
    removeQuietly(sidecar);
    throw;
  }
  place(staging, destination);
  removeQuietly(sidecar);
  if (background) BackgroundTransferCoordinator::discardHeldChunks(staging, plan);
  (*lines)(file.size, file.size);  // the handler's reports are per megabyte of the whole listing
}

void HuggingFaceDownloader::downloadRangeChunk(const std::string& url, const std::string& label,
                                               const DownloadChunk& chunk, ChunkedFileWriter& writer,
                                               RangedDownloadProgress& state) {
  const auto task = DownloadTask::current();
  try {
    fetchRange(hubClient(), url, label, chunk, writer, state, task, [task] { return task->isCancelled(); }, {});
  } catch (const HubError& e) {
    rethrowStopped(e, *task);
  }
}

void HuggingFaceDownloader::verifyDownloaded(const RepoFile& file, const Path& path, const std::string& modelId) {
  const std::string label = labelOf(modelId, file);
  const int64_t size = localFileSize(path);
  if (size != file.size) {
    removeQuietly(path);
    throw DownloadError::failedToDownload(label + ": wrote " + std::to_string(size) + " bytes, expected " +
                                          std::to_string(file.size));
  }
  if (!file.sha256) return;
  const auto actual = fileSHA256(path);
  if (actual && *actual != *file.sha256) {
    removeQuietly(path);
    throw DownloadError::checksumMismatch(label, *file.sha256, *actual);
  }
}

void HuggingFaceDownloader::removeStagingDirectoryIfEmpty(const Path& directory) {
  std::error_code ec;
  const fs::path staging = directory / ".incomplete";
  if (fs::is_directory(staging, ec) && fs::is_empty(staging, ec) && !ec) fs::remove(staging, ec);
}

}  // namespace audio
