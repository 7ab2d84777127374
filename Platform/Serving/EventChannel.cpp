#include "Platform/Serving/EventChannel.h"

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
  line.push_back('\n');
  std::lock_guard<std::mutex> hold(lock_);
  if (sink_) {
    sink_(line);
    return;
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(descriptor_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void EventChannel::setSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = std::move(sink);
}

}  // namespace platform::serving
