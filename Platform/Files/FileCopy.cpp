#include "Platform/Files/FileCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"

namespace platform::files {
namespace {

// 0, or the system's reason why the bytes could not all be written.
int writeAll(int descriptor, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(descriptor, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// 0, or the system's reason why the copy stopped. The reason of the first failure is kept: the
// standard library's copy turns a full disk into "Input/output error" once its first way of
// copying fails.
int copyBytes(InputFile& input, int output, const std::function<void(uint64_t)>& progress) {
  constexpr size_t kPiece = size_t{64} << 20;
  bool kernelCopies = true;
  std::vector<char> buffer;
  for (;;) {
    size_t moved = 0;
    if (kernelCopies) {
      const ssize_t n = ::copy_file_range(input.descriptor(), nullptr, output, nullptr, kPiece, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernelCopies = false;
        buffer.resize(size_t{4} << 20);
        continue;
      }
      if (n < 0) return errno;
      moved = static_cast<size_t>(n);
    } else {
      moved = input.read(buffer.data(), buffer.size());
      if (const int error = writeAll(output, buffer.data(), moved)) return error;
    }
    if (moved == 0) return 0;
    if (progress) progress(moved);
  }
}

}  // namespace

void copyFile(const std::string& from, const std::string& to, const std::function<void(uint64_t)>& progress) {
  InputFile input(from);
  struct stat info {};
  const mode_t mode = ::fstat(input.descriptor(), &info) == 0 ? (info.st_mode & 0777) : 0644;
  if (to.empty() || to.find('\0') != std::string::npos) throw FileError(FileError::Kind::badPath, to, 0);
  const int output = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (output < 0) throw FileError(FileError::Kind::create, to, errno);
  int error = 0;
  try {
    error = copyBytes(input, output, progress);
  } catch (...) {
    ::close(output);
    ::unlink(to.c_str());
    throw;
  }
  if (::close(output) != 0 && error == 0) error = errno;
  if (error == 0) return;
  ::unlink(to.c_str());
  throw FileError(FileError::Kind::write, to, error);
}

}  // namespace platform::files
