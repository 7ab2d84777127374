#include "Platform/Files/AtomicFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "Platform/Files/FileError.h"
#include "Platform/Files/LiveTemporaries.h"
#include "Platform/Files/StaleTemporaries.h"

namespace platform::files {
namespace fs = std::filesystem;
namespace {

// Room left in a file name (255 bytes on the usual file systems) for "<pid>-<n>".
constexpr size_t kNameBudget = 255 - 32;

// A link to a folder stands for the folder it names.
fs::path resolved(const fs::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return target;
    throw FileError(FileError::Kind::create, target.string(), errno);
  }
  if (S_ISDIR(info.st_mode)) return target;
  if (S_ISLNK(info.st_mode) && ::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::error_code ec;
    const fs::path real = fs::canonical(target, ec);
    if (!ec) return real;
  }
  throw FileError(FileError::Kind::notFolder, target.string(), 0);
}

}  // namespace

std::string AtomicFolder::temporaryPrefix(const std::string& targetName, const std::string& purpose) {
  std::string name = targetName;
  const size_t room = kNameBudget - std::min(kNameBudget, purpose.size() + 3);
  if (name.size() > room) {
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
    name.resize(cut);
  }
  return "." + name + "." + purpose + "-";
}

AtomicFolder::AtomicFolder(const fs::path& target, const std::string& purpose) {
  if (target.empty() || !target.has_filename()) throw FileError(FileError::Kind::badPath, target.string(), 0);
  target_ = resolved(target);
  const fs::path parent = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw FileError(FileError::Kind::create, parent.string(), ec.value());
  const std::string prefix = temporaryPrefix(target_.filename().string(), purpose);
  StaleTemporaries::remove(parent, prefix);
  static std::atomic<unsigned long> counter{0};
  for (;;) {
    temporary_ = parent / (prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    lock_ = LiveTemporaries::createFolder(temporary_.string());
    if (lock_ >= 0) return;
    if (errno != EEXIST) throw FileError(FileError::Kind::create, temporary_.string(), errno);
  }
}

AtomicFolder::~AtomicFolder() { discard(); }

void AtomicFolder::discard() noexcept {
  if (done_) return;
  done_ = true;
  std::error_code ec;
  fs::remove_all(temporary_, ec);
  // Only now: a signal while the folder goes still finds it recorded.
  LiveTemporaries::release(temporary_.string());
  if (lock_ >= 0) ::close(lock_);
  lock_ = -1;
}

void AtomicFolder::commit() {
  if (done_) throw FileError(FileError::Kind::replace, target_.string(), EINVAL);
  try {
    const fs::path current = resolved(target_);
    if (current != target_) throw FileError(FileError::Kind::notFolder, target_.string(), 0);  // became a link
    // Both folders trade places in one step; the old contents then sit at the temporary's name.
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0)
          throw FileError(FileError::Kind::replace, target_.string(), errno);
      } else if (errno == EINVAL || errno == ENOSYS) {
        // A file system that cannot exchange: the old folder steps aside first, for a moment, in
        // which a signal's clean-up would remove the new one, and the next writer's sweep the old.
        const fs::path aside = temporary_.string() + "-old";
        // Aside, it bears a temporary's name: held, so that no sweep takes it meanwhile.
        const int old = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (old >= 0) StaleTemporaries::holdAsWriter(old, target_.c_str());
        struct Close {
          int descriptor;
          ~Close() {
            if (descriptor >= 0) ::close(descriptor);
          }
        } closing{old};
        LiveTemporaries::whileMoving([&] {
          if (::rename(target_.c_str(), aside.c_str()) != 0)
            throw FileError(FileError::Kind::replace, target_.string(), errno);
          if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            const int error = errno;
            ::rename(aside.c_str(), target_.c_str());
            throw FileError(FileError::Kind::replace, target_.string(), error);
          }
          ::rename(aside.c_str(), temporary_.c_str());
        });
      } else {
        throw FileError(FileError::Kind::replace, target_.string(), errno);
      }
    }
  } catch (...) {
    discard();
    throw;
  }
  discard();  // the old contents, when there were any
}

}  // namespace platform::files
