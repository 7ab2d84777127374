/*
 * Turns events into JSON lines and passes each to a sink or writes it to a descriptor. The text is
 * made before the lock is taken; the lock then covers the choice of destination and the whole
 * write, and changes of destination take it too.
 */
#include "Platform/Serving/EventChannel.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Platform/Json/JsonWriter.h"

namespace platform::serving {

EventChannel& EventChannel::shared() {
  static EventChannel channel;
  return channel;
}

void EventChannel::takePrivateStandardOutput() {
  std::lock_guard<std::mutex> hold(lock_);
  const int events = ::dup(STDOUT_FILENO);
  // The copy must come first: after dup2, descriptor 1 is standard error and the parent's pipe
  // could no longer be reached through it.
  if (events < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) std::abort();
  descriptor_ = events;
}

void EventChannel::emit(const nlohmann::json& event) {
  std::string line;
  try {
    line = JsonWriter::write(event);
  } catch (...) {
    return;
  }
  emitLine(line);
}

void EventChannel::emitLine(std::string_view line) {
  std::lock_guard<std::mutex> hold(lock_);
  // The sink runs with lock_ held, so it must not call back into the channel.
  if (sink_) {
    try {
      sink_(std::string(line) + "\n");
    } catch (...) {
    }
    return;
  }
  // The line and its end in one write where the pipe takes them whole; nothing allocated.
  char end = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&end, 1}};
  int first = 0;
  while (first < 2) {
    const ssize_t n = ::writev(descriptor_, parts + first, 2 - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A short write resumes where it stopped: with a 10-byte line, n = 4 leaves 6 bytes of it, and
    // n = 10 moves on to the line end alone.
    size_t done = static_cast<size_t>(n);
    while (first < 2 && done >= parts[first].iov_len) done -= parts[first++].iov_len;
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
}

void EventChannel::setSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = std::move(sink);
}

}  // namespace platform::serving
