#include "Platform/Files/StaleTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace platform::files {
namespace {

constexpr size_t kLongestExtension = 16;  // as the writer names them, the dot included

bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// When the process started, in seconds since the epoch; none when /proc cannot tell.
std::optional<double> startTime(pid_t pid) {
  static const double bootTime = [] {
    std::ifstream stat("/proc/stat");
    std::string key;
    double value = -1;
    while (stat >> key) {
      if (key == "btime") {
        stat >> value;
        break;
      }
      std::string rest;
      std::getline(stat, rest);
    }
    return value;
  }();
  if (bootTime < 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int k = 3; k <= 22 && fields >> field; ++k)
    if (k == 22) {
      char* end = nullptr;
      const double ticks = std::strtod(field.c_str(), &end);
      if (end == field.c_str()) return std::nullopt;
      return bootTime + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  return std::nullopt;
}

// Whether the process named in a temporary's name may still be the one writing it.
bool ownerMayLive(pid_t pid, const struct stat& info) {
  if (!StaleTemporaries::processRuns(pid)) return false;
  const auto started = startTime(pid);
  if (!started) return true;  // alive, and nothing tells it is another process of that number
  const double written = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec * 1e-9;
  // A process that started after the file was last written is a later one with the same number.
  return *started <= written + 2.0;
}

bool sameEntry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a temporary belongs to nobody: its lock is then held here until the object goes, so
// that it is removed before then. `listed` is the entry as the listing found it, `name` relative to
// `folder`, `owner` the process id its name carries.
class Unowned {
 public:
  Unowned(int folder, const char* name, const struct stat& listed, pid_t owner) {
    // Nothing but a file or a folder is opened (a device's open may act), and no writer locks
    // anything else: only the number tells.
    if (!S_ISREG(listed.st_mode) && !S_ISDIR(listed.st_mode)) {
      unowned_ = !ownerMayLive(owner, listed);
      return;
    }
    const int flags = (S_ISDIR(listed.st_mode) ? O_DIRECTORY : O_NONBLOCK) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(folder, name, flags);
    if (fd < 0) return;  // another user's, say: left as it is
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !sameEntry(opened, listed)) {  // another entry took the name
      ::close(fd);
      return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      held_ = fd;
      unowned_ = true;
      return;
    }
    const int error = errno;
    ::close(fd);
    // A writer holds it, or the file system has no flock and the number tells again.
    unowned_ = error != EWOULDBLOCK && !ownerMayLive(owner, listed);
  }
  ~Unowned() {
    if (held_ >= 0) ::close(held_);
  }
  Unowned(const Unowned&) = delete;
  Unowned& operator=(const Unowned&) = delete;

  explicit operator bool() const { return unowned_; }

 private:
  int held_ = -1;
  bool unowned_ = false;
};

bool sweptRecently(const std::string& folder) {
  using Clock = std::chrono::steady_clock;
  static std::mutex lock;
  static std::map<std::string, Clock::time_point> swept;
  std::lock_guard<std::mutex> hold(lock);
  const auto now = Clock::now();
  if (swept.size() > 1024) swept.clear();
  auto [at, fresh] = swept.emplace(folder, now);
  if (!fresh && now - at->second < std::chrono::minutes(1)) return true;
  at->second = now;
  return false;
}

}  // namespace

bool StaleTemporaries::processRuns(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool StaleTemporaries::holdAsWriter(int descriptor, const char* path) {
  if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  // A sweep that had the lock a moment ago has removed what it held.
  struct stat held {}, named{};
  return ::fstat(descriptor, &held) == 0 && ::lstat(path, &named) == 0 && sameEntry(held, named);
}

void StaleTemporaries::remove(const std::filesystem::path& folder, const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    size_t end = prefix.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == prefix.size() || end - prefix.size() > 9) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    const Unowned unowned(AT_FDCWD, entry.path().c_str(), info,
                          std::atoi(name.substr(prefix.size(), end - prefix.size()).c_str()));
    if (!unowned) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

std::optional<pid_t> StaleTemporaries::ownerOf(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const size_t marker = name.rfind(".partial-");
  if (marker == std::string::npos) return std::nullopt;
  std::string tail = name.substr(marker + 9);  // "<pid>-<n>" and the extension, if any
  if (const size_t dot = tail.find('.'); dot != std::string::npos) {
    const std::string extension = tail.substr(dot);
    if (extension.size() > kLongestExtension || extension.find('.', 1) != std::string::npos) return std::nullopt;
    tail.erase(dot);
  }
  const size_t dash = tail.find('-');
  if (dash == std::string::npos || !allDigits(tail.substr(0, dash)) || !allDigits(tail.substr(dash + 1)) ||
      dash > 9)
    return std::nullopt;
  const long pid = std::stol(tail.substr(0, dash));
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

void StaleTemporaries::sweep(const std::string& folder) {
  const std::string where = folder.empty() ? "." : folder;
  if (sweptRecently(where)) return;
  DIR* listing = ::opendir(where.c_str());
  if (listing == nullptr) return;
  const int fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    const auto owner = ownerOf(entry->d_name);
    if (!owner) continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (const Unowned unowned(fd, entry->d_name, info, *owner); unowned) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace platform::files
