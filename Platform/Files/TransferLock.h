#pragma once

#include <filesystem>
#include <functional>

namespace platform::files {

// Work on one thing (a file being fetched, a folder's download) by one process or thread at a
// time: an exclusive lock on a small file, taken before the work and let go of, and the file
// removed, after. A second worker waits for the first and then finds the finished work. The
// system drops the lock of a holder that dies, so a killed holder holds nobody up, nor does the
// lock file it leaves behind.
class TransferLock {
 public:
  // Called while another holder works, between tries: it waits a little (a tenth of a second)
  // and throws to stop waiting.
  using Wait = std::function<void()>;

  // Waits until the lock is held. Throws FileError Kind::create when the lock file cannot be made.
  TransferLock(std::filesystem::path path, const Wait& wait);
  ~TransferLock();
  TransferLock(const TransferLock&) = delete;
  TransferLock& operator=(const TransferLock&) = delete;

 private:
  std::filesystem::path path_;
  int descriptor_ = -1;
};

}  // namespace platform::files
