#pragma once

#include <filesystem>

namespace audio {

// Work on one file of a model folder by one process (or thread) at a time: an exclusive lock on
// a small file in the staging folder, taken before the file is fetched and let go, and removed,
// after. A second download of the same file waits for the first and then finds the finished
// file; a process that dies lets go at once.
class TransferLock {
 public:
  // Waits until the lock is held, stopping with CancellationError when the current DownloadTask
  // is cancelled; while another holder works the wait counts as activity for the stall watchdog,
  // since that holder is the one making progress. Throws DownloadError when the lock file cannot
  // be made.
  explicit TransferLock(std::filesystem::path path);
  ~TransferLock();
  TransferLock(const TransferLock&) = delete;
  TransferLock& operator=(const TransferLock&) = delete;

 private:
  std::filesystem::path path_;
  int descriptor_ = -1;
};

}  // namespace audio
