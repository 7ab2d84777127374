/*
 * Replaces a file in one step. The constructor checks the target, sweeps its folder and creates a
 * temporary beside it; the bytes go in through write or stream, and commit flushes, syncs, closes
 * and renames the temporary over the target. Until that rename this code leaves the target alone,
 * and a failed commit or destruction without one removes the temporary. `spent_` marks an object
 * already committed or abandoned, so its temporary is dealt with once.
 */
#include "Platform/Files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "Platform/Files/FileError.h"
#include "Platform/Files/LiveTemporaries.h"
#include "Platform/Files/StaleTemporaries.h"

namespace platform::files {
namespace {

constexpr size_t kDefaultNameMax = 255;
constexpr size_t kLongestExtension = 16;

struct Split {
  std::string folder;  // with its trailing '/', or empty
  std::string name;
};

Split split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

size_t nameMaxOf(const std::string& folder) {
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both for an error and for no limit.
  return limit > 0 ? static_cast<size_t>(limit) : kDefaultNameMax;
}

// The extension with its dot, when the name has a short one that is not the whole name.
std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  // The limit counts the dot. "a.json" gives ".json"; "notes" and ".bashrc" give nothing.
  if (dot == std::string::npos || dot == 0 || name.size() - dot > kLongestExtension) return "";
  return name.substr(dot);
}

// At most `bytes` bytes of `text`, never ending inside a UTF-8 sequence.
std::string cutAt(const std::string& text, size_t bytes) {
  // text[bytes] is the first byte dropped; while it continues a sequence, the cut moves back. "aé"
  // (3 bytes) cut at 2 gives "a".
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

std::string hashOf(const std::string& text) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (const unsigned char c : text) hash = (hash ^ c) * 16777619u;
  static const char digits[] = "0123456789abcdef";
  std::string out = "~";
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(hash >> shift) & 0xF]);
  return out;
}

bool namesFile(const std::string& path) {
  // System calls take C strings, so a NUL would silently shorten the path.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const std::string name = split(path).name;
  return !name.empty() && name != "." && name != "..";
}

void checkOrdinary(const std::string& path, bool follow) {
  struct stat info {};
  // With `follow` a link to an ordinary file passes; without it the link itself is refused.
  const int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) {
    // A path that does not exist yet is fine.
    if (errno == ENOENT) return;
    // ENOTDIR, EACCES, ELOOP: nothing can be written there.
    throw FileError(FileError::Kind::create, path, errno);
  }
  if (S_ISREG(info.st_mode)) return;
  throw FileError(FileError::Kind::notOrdinaryFile, path, S_ISDIR(info.st_mode) ? EISDIR : 0);
}

}  // namespace

std::string AtomicFile::temporaryName(const std::string& name, TemporaryName naming, size_t nameMax) {
  const std::string extension = extensionOf(name);
  const std::string stem = name.substr(0, name.size() - extension.size());
  if (naming == TemporaryName::suffix) {
    const std::string whole = name + ".tmp";
    if (whole.size() <= nameMax) return whole;
    // The hash keeps long names with the same beginning apart. For a 253-byte name ending in
    // ".txt" and a limit of 255, the tail takes 9 + 4 + 4 = 17 bytes and the stem is cut to 238.
    const std::string tail = hashOf(name) + extension + ".tmp";
    return cutAt(stem, nameMax > tail.size() ? nameMax - tail.size() : 0) + tail;
  }
  static std::atomic<unsigned> counter{0};
  // The process id and counter make the name differ between processes and calls: "report.txt" may
  // become ".report.partial-1234-0.txt".
  const std::string tail = ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + extension;
  const size_t room = nameMax > tail.size() + 1 ? nameMax - tail.size() - 1 : 0;
  std::string hidden = ".";
  hidden += cutAt(stem, room);
  hidden += tail;
  return hidden;
}

void AtomicFile::checkTarget(const std::string& path) {
  if (!namesFile(path)) throw FileError(FileError::Kind::badPath, path, 0);
  checkOrdinary(path, true);
}

void AtomicFile::tryBegin(const std::string& target, TemporaryName naming) {
  // Goes through the real creation and removes the result, so a folder that cannot be written to
  // throws here, with the target untouched.
  AtomicFile file(target, naming);
  file.abandon();
}

AtomicFile::AtomicFile(std::string target, TemporaryName naming) : target_(std::move(target)) {
  checkTarget(target_);
  const Split parts = split(target_);
  // What killed writers left in this folder goes before a new temporary joins it.
  StaleTemporaries::sweep(parts.folder);
  const size_t nameMax = nameMaxOf(parts.folder);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary_ = parts.folder + temporaryName(parts.name, naming, nameMax);
    // Never write through a link or into a device that took the temporary's name.
    checkOrdinary(temporary_, false);
    descriptor_ = LiveTemporaries::create(temporary_);
    if (descriptor_ >= 0) return;
    // Only a taken name is worth another try: the counter gives a new one, while the suffix name
    // has to be freed first.
    if (errno != EEXIST) break;
    if (naming == TemporaryName::suffix) {
      // The leftover of a writer that was killed; anything else is refused above.
      checkOrdinary(temporary_, false);
      ::unlink(temporary_.c_str());
    }
  }
  spent_ = true;
  throw FileError(FileError::Kind::create, temporary_, errno);
}

AtomicFile::~AtomicFile() { abandon(); }

FILE* AtomicFile::stream() {
  if (stream_ == nullptr && descriptor_ >= 0) {
    // The stream takes over the descriptor, so callers must not close it. write bypasses the
    // stream's buffer, so mixing the two can put bytes out of order.
    stream_ = ::fdopen(descriptor_, "w+b");
    if (stream_ == nullptr) throw FileError(FileError::Kind::write, temporary_, errno);
  }
  return stream_;
}

void AtomicFile::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(descriptor_, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as an error, or the loop could spin for ever.
    if (n <= 0) throw FileError(FileError::Kind::write, temporary_, n < 0 ? errno : EIO);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void AtomicFile::closeDescriptor() noexcept {
  // fclose closes the descriptor too; closing it again could hit a file opened since under the
  // same number.
  if (stream_ != nullptr)
    std::fclose(stream_);
  else if (descriptor_ >= 0)
    ::close(descriptor_);
  stream_ = nullptr;
  descriptor_ = -1;
}

void AtomicFile::commit() {
  if (spent_) throw FileError(FileError::Kind::write, temporary_, EBADF);
  try {
    if (stream_ != nullptr) {
      const bool flushed = std::fflush(stream_) == 0 && !std::ferror(stream_);
      if (!flushed) throw FileError(FileError::Kind::write, temporary_, errno ? errno : EIO);
    }
    // EINVAL means the file does not support syncing, which is no reason to fail.
    if (::fsync(descriptor_) != 0 && errno != EINVAL) throw FileError(FileError::Kind::write, temporary_, errno);
    const int closed = stream_ != nullptr ? std::fclose(stream_) : ::close(descriptor_);
    // Cleared before the result is tested, because the handle is gone even when closing fails and
    // abandon must not close it again.
    stream_ = nullptr;
    descriptor_ = -1;
    if (closed != 0) throw FileError(FileError::Kind::write, temporary_, errno);
    // The target may have been replaced by something else while the data was written.
    checkOrdinary(target_, true);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw FileError(FileError::Kind::replace, target_, errno);
  } catch (...) {
    abandon();
    throw;
  }
  LiveTemporaries::release(temporary_);
  // Keeps the destructor from unlinking the temporary's name after the rename.
  spent_ = true;
}

void AtomicFile::abandon() noexcept {
  if (spent_) return;
  spent_ = true;
  closeDescriptor();
  ::unlink(temporary_.c_str());
  LiveTemporaries::release(temporary_);
}

}  // namespace platform::files
