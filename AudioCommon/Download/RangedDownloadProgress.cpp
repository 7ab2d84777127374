/*
 * Adds up one file's progress from the bytes done before it, its own completed bytes and the
 * partial bytes of its open slots. Each update takes the lock and ends in report(), which takes no
 * lock itself, so a handler that calls back into the same object would block on the mutex.
 */
#include "AudioCommon/Download/RangedDownloadProgress.h"

#include <algorithm>
#include <cmath>

namespace audio {

RangedDownloadProgress::RangedDownloadProgress(int64_t completedBeforeFile, int64_t totalBytes, std::string fileName,
                                               Handler handler)
    : completedBeforeFile_(completedBeforeFile),
      totalBytes_(totalBytes),
      fileName_(std::move(fileName)),
      handler_(std::move(handler)) {}

void RangedDownloadProgress::addCompletedBytes(int64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  fileCompletedBytes_ += bytes;
  report();
}

void RangedDownloadProgress::addCompletedBytes(int64_t bytes, int64_t slot) {
  std::lock_guard<std::mutex> hold(lock_);
  // A finished slot's partial count goes before its full length is added, or its bytes would count
  // twice.
  if (!completedSlots_.insert(slot).second) return;
  inFlightBytesBySlot_.erase(slot);
  fileCompletedBytes_ += bytes;
  report();
}

void RangedDownloadProgress::updateInFlightBytes(int64_t bytes, int64_t slot, int64_t expectedBytes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (completedSlots_.count(slot)) return;
  int64_t& stored = inFlightBytesBySlot_[slot];
  // With 60 stored and 100 expected, a report of 40 keeps 60 and one of 130 stores 100.
  stored = std::max(stored, std::min(std::max<int64_t>(bytes, 0), std::max<int64_t>(expectedBytes, 0)));
  report();
}

void RangedDownloadProgress::report() {
  int64_t current = completedBeforeFile_ + fileCompletedBytes_;
  for (const auto& [slot, bytes] : inFlightBytesBySlot_) current += bytes;
  const auto megabytes = static_cast<int64_t>(std::llround(static_cast<double>(current) / 1e6));
  // Starting from -1 lets a first report at 0 bytes through.
  if (current < totalBytes_ && megabytes == lastReportedMegabytes_) return;
  lastReportedMegabytes_ = megabytes;
  if (!handler_) return;
  if (totalBytes_ > 0) {
    const int64_t reported = std::clamp<int64_t>(current, 0, totalBytes_);
    handler_(static_cast<double>(reported) / static_cast<double>(totalBytes_), reported, totalBytes_, fileName_);
  } else {
    // Without a positive total there is nothing to divide by.
    handler_(1.0, current, totalBytes_, fileName_);
  }
}

}  // namespace audio
