// The event side of the background transfer coordinator: landed downloads are checked against
// their descriptions and put in place, chunks without a waiting writer are held, groups end.

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/DownloadError.h"
#include "AudioCommon/Download/DownloadTask.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "AudioCommon/Download/RangedDownloadProgress.h"
#include "Platform/Files/InputFile.h"

namespace fs = std::filesystem;

namespace audio {
namespace {

std::optional<std::string> readWhole(const fs::path& path) {
  return platform::files::InputFile::tryReadText(path.string());
}

}  // namespace

// The name follows from the staging path and index alone, so a later run can find held chunks
// without any record of them.
fs::path BackgroundTransferCoordinator::heldChunkPath(const fs::path& staging, int64_t chunkIndex) {
  return fs::path(staging.string() + ".held-" + std::to_string(chunkIndex));
}

// Places the landed file, reports its progress and strikes its slot off the group, in that order,
// so a waiter released by the last slot finds its data already in place. The group and slot come
// from the task's own description, so this also works for a task nobody is waiting for.
void BackgroundTransferCoordinator::didFinishDownloading(BackgroundSession::Task& task, const fs::path& temporaryFile,
                                                         const platform::hub::HttpResponse& response) {
  const auto item = BackgroundTransferItem::decoded(task.description());
  if (!item) {
    AudioLog::download.error("background transfer finished without a description");
    return;
  }
  try {
    accept(temporaryFile, *item, response);
  } catch (...) {
    const auto error = std::current_exception();
    AudioLog::download.error(item->label + ": background transfer rejected: " + describeError(error));
    // The group ends with this error before its other tasks are cancelled. A cancelled task comes
    // back through didComplete, which ends the group too, so in the other order the waiter could
    // be handed a cancellation instead of the real cause.
    finish(item->destination, std::nullopt, error);
    cancelTasks(item->destination);
    return;
  }
  reportLanded(*item);
  if (complete(item->slot(), item->destination)) finish(item->destination, std::nullopt, nullptr);
}

// Checks status and size before anything is moved or written. Any throw from here makes
// didFinishDownloading fail the whole group.
void BackgroundTransferCoordinator::accept(const fs::path& location, const BackgroundTransferItem& item,
                                           const platform::hub::HttpResponse& response) {
  // A chunk must be answered with 206 Partial Content. A 200 would carry the file from byte 0,
  // which does not belong at the chunk's offset.
  const int expected = item.chunkIndex ? 206 : 200;
  if (response.status == 0) throw DownloadError::failedToDownload(item.label + ": missing HTTP response");
  if (response.status != expected)
    throw DownloadError::failedToDownload(item.label + ": expected HTTP " + std::to_string(expected) + ", got " +
                                          std::to_string(response.status));
  const int64_t size = HuggingFaceDownloader::localFileSize(location);
  // For a chunk this is the length of its range (bytes 100 to 199 give 100), for a whole transfer
  // the size of the file.
  if (size != item.expectedLength())
    throw DownloadError::failedToDownload(item.label + ": got " + std::to_string(size) + " bytes, expected " +
                                          std::to_string(item.expectedLength()));
  // The remove ignores its error, so a destination that does not exist yet is no failure. The
  // rename does throw, and that fails the group.
  if (!item.chunkIndex || !item.rangeStart) {
    std::error_code ec;
    fs::remove(item.destination, ec);
    fs::rename(location, item.destination);  // throws the file system's error
    return;
  }
  // The lock covers only the lookup. The shared pointer keeps the writer alive during the slow
  // file work that follows, and the writer has a mutex of its own.
  std::shared_ptr<ChunkedFileWriter> writer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto found = writers_.find(item.destination); found != writers_.end()) writer = found->second;
  }
  if (writer) {
    const auto bytes = readWhole(location);
    if (!bytes) throw DownloadError::failedToDownload(item.label + ": could not read a landed chunk");
    writer->write(*bytes, *item.rangeStart, *item.chunkIndex);
    return;
  }
  // A writer may be registered after the lookup above and look for held chunks before this one is
  // in place. Looking again once the held file exists closes that gap.
  holdForLaterSplice(location, item, *item.chunkIndex);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto found = writers_.find(item.destination); found != writers_.end()) writer = found->second;
  }
  if (writer)
    spliceHeldChunk(item.destination,
                    {*item.chunkIndex, *item.rangeStart, *item.rangeStart + item.expectedLength() - 1}, *writer);
}

// An older held file of the same chunk is replaced. A failed rename throws through accept and
// fails the group.
void BackgroundTransferCoordinator::holdForLaterSplice(const fs::path& location, const BackgroundTransferItem& item,
                                                       int64_t chunkIndex) {
  const fs::path held = heldChunkPath(item.destination, chunkIndex);
  std::error_code ec;
  fs::remove(held, ec);
  fs::rename(location, held);
}

// True means that the chunk is in the staging file and recorded in the sidecar. On false a held
// file stays where it is, and the chunk is not recorded as done by this call.
bool BackgroundTransferCoordinator::spliceHeldChunk(const fs::path& staging, const DownloadChunk& chunk,
                                                    ChunkedFileWriter& writer) {
  const fs::path held = heldChunkPath(staging, chunk.index);
  std::error_code ec;
  if (!fs::exists(held, ec)) return false;
  // The size on disk is compared first, so a file of the wrong length is never read into memory.
  // The bytes actually read are compared again below.
  if (HuggingFaceDownloader::localFileSize(held) != chunk.length()) return false;
  const auto bytes = readWhole(held);
  if (!bytes || static_cast<int64_t>(bytes->size()) != chunk.length()) return false;
  try {
    writer.write(*bytes, chunk.start, chunk.index);
  } catch (const std::exception& e) {
    AudioLog::download.error("could not splice held chunk " + std::to_string(chunk.index) + ": " + e.what());
    return false;
  }
  // Removed only after the write succeeded. If the process ends in between, the leftover file
  // holds the same bytes for the same range.
  fs::remove(held, ec);
  return true;
}

// Errors are dropped, so chunks that were never held may be listed too.
void BackgroundTransferCoordinator::discardHeldChunks(const fs::path& staging,
                                                      const std::vector<DownloadChunk>& chunks) {
  std::error_code ec;
  for (const auto& chunk : chunks) fs::remove(heldChunkPath(staging, chunk.index), ec);
}

// Passes on the running total of one chunk together with its full length. The progress object is
// called after lock_ is released, so its work does not hold up other events.
void BackgroundTransferCoordinator::didWriteData(BackgroundSession::Task& task, int64_t totalBytesWritten) {
  const auto item = BackgroundTransferItem::decoded(task.description());
  if (!item || !item->chunkIndex) return;
  std::shared_ptr<RangedDownloadProgress> progress;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto found = progress_.find(item->destination); found != progress_.end()) progress = found->second;
  }
  if (progress) progress->updateInFlightBytes(totalBytesWritten, *item->chunkIndex, item->expectedLength());
}

// Called only after accept has returned, so a rejected chunk never counts as completed. The full
// range length is added under the chunk's index.
void BackgroundTransferCoordinator::reportLanded(const BackgroundTransferItem& item) {
  if (!item.chunkIndex) return;
  std::shared_ptr<RangedDownloadProgress> progress;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto found = progress_.find(item.destination); found != progress_.end()) progress = found->second;
  }
  if (progress) progress->addCompletedBytes(item.expectedLength(), *item.chunkIndex);
}

// A task that ends without error needs nothing here, because didFinishDownloading handles the
// landed file. A cancellation ends the group quietly, while any other error is logged and also
// cancels the group's remaining tasks.
void BackgroundTransferCoordinator::didComplete(BackgroundSession::Task& task, const std::exception_ptr& error) {
  if (!error) return;
  const auto item = BackgroundTransferItem::decoded(task.description());
  if (!item) return;
  if (isCancellation(error)) {
    finish(item->destination, std::nullopt, error);
    return;
  }
  AudioLog::download.error(item->label + ": background transfer failed: " + describeError(error));
  finish(item->destination, std::nullopt, error);
  cancelTasks(item->destination);
}

// The swap empties the list under the lock, so each handler taken runs once. They run with lock_
// released, since a handler that calls back into the coordinator would otherwise block on a mutex
// its own thread holds.
void BackgroundTransferCoordinator::didFinishEvents() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    handlers.swap(sessionFinishedHandlers_);
  }
  for (auto& handler : handlers)
    if (handler) handler();
}

}  // namespace audio
