#include "Platform/Files/TransferLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Files/FileError.h"

namespace fs = std::filesystem;

namespace platform::files {

namespace {

// Whether the descriptor still is the file at `path`: a holder removes the lock file before it
// lets go, so a waiter that then gets the lock holds a file nobody else can find.
bool stillNamed(int descriptor, const fs::path& path) {
  struct stat held {
  }, named{};
  return ::fstat(descriptor, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Closes the descriptor unless it is kept, also when a wait throws.
struct OpenLock {
  int descriptor;
  ~OpenLock() {
    if (descriptor >= 0) ::close(descriptor);
  }
};

}  // namespace

TransferLock::TransferLock(fs::path path, const Wait& wait) : path_(std::move(path)) {
  for (int opened = 0;; ++opened) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);  // another worker may just have removed it
    OpenLock lock{::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
    // Another user's lock file, left by a holder that was killed, is not ours to write, but a lock
    // needs no write access: it is opened for reading.
    if (lock.descriptor < 0 && errno == EACCES)
      lock.descriptor = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (lock.descriptor < 0) {
      if (errno == ENOENT && opened < 100) continue;
      throw FileError(FileError::Kind::create, path_.string(), errno);
    }
    while (::flock(lock.descriptor, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) throw FileError(FileError::Kind::create, path_.string(), errno);
      wait();
    }
    if (stillNamed(lock.descriptor, path_)) {
      std::swap(descriptor_, lock.descriptor);
      return;
    }
  }
}

TransferLock::~TransferLock() {
  if (descriptor_ < 0) return;
  ::unlink(path_.c_str());
  ::close(descriptor_);
}

}  // namespace platform::files
