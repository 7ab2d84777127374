#include "AudioCommon/Download/TransferLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "AudioCommon/Download/DownloadError.h"
#include "AudioCommon/Download/DownloadTask.h"

namespace fs = std::filesystem;

namespace audio {

namespace {

// Whether the descriptor still is the file at `path`: a holder removes the lock file before it
// lets go, so a waiter that then gets the lock holds a file nobody else can find.
bool stillNamed(int descriptor, const fs::path& path) {
  struct stat held {}, named {};
  return ::fstat(descriptor, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

TransferLock::TransferLock(fs::path path) : path_(std::move(path)) {
  const auto task = DownloadTask::current();
  const auto cannot = [&] { return DownloadError::failedToDownload("could not create lock file at " + path_.string()); };
  for (int opened = 0;; ++opened) {
    task->check();
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);  // another download may just have removed it
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == ENOENT && opened < 100) continue;
      throw cannot();
    }
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        ::close(fd);
        throw cannot();
      }
      task->noteActivity();
      if (!task->sleepFor(std::chrono::milliseconds(100))) {
        ::close(fd);
        task->check();
      }
    }
    if (stillNamed(fd, path_)) {
      descriptor_ = fd;
      return;
    }
    ::close(fd);
  }
}

TransferLock::~TransferLock() {
  if (descriptor_ < 0) return;
  ::unlink(path_.c_str());
  ::close(descriptor_);
}

}  // namespace audio
