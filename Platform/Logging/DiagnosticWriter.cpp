#include "Platform/Logging/DiagnosticWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace platform::logging {
namespace {

enum class Kind { waiting, pipe, socket };  // a terminal is written as a pipe is

// A pseudo-terminal's master: opened again it would be a new terminal pair, not this one.
bool isTerminalMaster(const struct stat& status) { return major(status.st_rdev) == 5 && minor(status.st_rdev) == 2; }

// Where a descriptor's lines go for one write: a pipe or a terminal through a non-blocking
// description of the writer's own (closed after the line, so the pipe's reader sees its end when
// the parent's copies close; a terminal whose output is stopped, or that nobody reads, then takes
// no more, as a full pipe), else the descriptor itself.
class Target {
 public:
  explicit Target(int descriptor) : descriptor_(descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return;
    if (S_ISSOCK(status.st_mode)) {
      kind_ = Kind::socket;
    } else if (S_ISFIFO(status.st_mode) || (S_ISCHR(status.st_mode) && ::isatty(descriptor))) {
      kind_ = Kind::pipe;
      if (isTerminalMaster(status)) return;
      const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
      own_ = ::open(link.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
  }
  ~Target() {
    if (own_ >= 0) ::close(own_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool waits() const { return kind_ == Kind::waiting; }

  // The bytes taken before the reader fell behind; -1 when the descriptor fails otherwise.
  ssize_t put(std::string_view bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = once(bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && done == 0) return -1;
      break;
    }
    return static_cast<ssize_t>(done);
  }

 private:
  ssize_t once(const char* data, size_t size) const {
    switch (kind_) {
      case Kind::socket:
        return ::send(descriptor_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      case Kind::pipe:
        if (own_ >= 0) return ::write(own_, data, size);
        // Without a description of its own (no /proc): a pipe that reports room takes up to
        // PIPE_BUF bytes without waiting; a terminal that reports room is given as much.
        {
          pollfd room{descriptor_, POLLOUT, 0};
          if (::poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT)) {
            errno = (room.revents & (POLLERR | POLLHUP)) ? EPIPE : EAGAIN;
            return -1;
          }
          return ::write(descriptor_, data, std::min<size_t>(size, PIPE_BUF));
        }
      case Kind::waiting:
        break;
    }
    return ::write(descriptor_, data, size);
  }

  int descriptor_;
  Kind kind_ = Kind::waiting;
  int own_ = -1;
};

}  // namespace

DiagnosticWriter& DiagnosticWriter::standardError() {
  static auto* writer = new DiagnosticWriter(STDERR_FILENO);
  return *writer;
}

DiagnosticWriter& DiagnosticWriter::standardOutput() {
  static auto* writer = new DiagnosticWriter(STDOUT_FILENO);
  return *writer;
}

void DiagnosticWriter::write(std::string_view line) {
  std::lock_guard<std::mutex> hold(lock_);
  const Target target(descriptor_);
  if (target.waits()) {
    target.put(line);
    return;
  }
  if (!rest_.empty()) {
    const ssize_t n = target.put(rest_);
    rest_.erase(0, n < 0 ? rest_.size() : static_cast<size_t>(n));
    if (!rest_.empty()) {
      ++dropped_;
      return;
    }
  }
  if (dropped_ > 0) {
    const std::string note = "[" + std::string(program_invocation_short_name) + "] " + std::to_string(dropped_) +
                             " diagnostic lines dropped\n";
    const ssize_t n = target.put(note);
    if (n == 0) {
      ++dropped_;
      return;
    }
    dropped_ = 0;
    if (n > 0 && static_cast<size_t>(n) < note.size()) {  // a socket may take part of it
      rest_ = note.substr(static_cast<size_t>(n));
      dropped_ = 1;
      return;
    }
  }
  const ssize_t n = target.put(line);
  if (n == 0 && !line.empty())
    ++dropped_;
  else if (n > 0)
    rest_ = line.substr(static_cast<size_t>(n));
}

void outputDiagnostic(std::string_view line) {
  // A flush with nothing to write would still wait for stdio's lock, which a thread blocked in a
  // write of its own holds.
  if (__fpending(stdout) > 0) std::fflush(stdout);
  DiagnosticWriter::standardOutput().write(line);
}

void printDiagnostic(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  const int size = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (size < 0) return;
  if (static_cast<size_t>(size) < sizeof text) {
    DiagnosticWriter::standardError().write(std::string_view(text, static_cast<size_t>(size)));
    return;
  }
  std::string whole(static_cast<size_t>(size) + 1, '\0');
  va_start(arguments, format);
  std::vsnprintf(whole.data(), whole.size(), format, arguments);
  va_end(arguments);
  whole.pop_back();
  DiagnosticWriter::standardError().write(whole);
}

}  // namespace platform::logging
