#include "sv-audio/Engine/Events.h"

#include <unistd.h>

#include <mutex>

#include "Platform/Json/JsonWriter.h"

namespace svaudio {
namespace {

std::mutex& outLock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> current;
  return current;
}

void writeAll(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void emit(const nlohmann::json& event) {
  std::string line;
  try {
    line = platform::JsonWriter::write(event);
  } catch (...) {
    return;
  }
  line.push_back('\n');
  std::lock_guard<std::mutex> hold(outLock());
  if (sink())
    sink()(line);
  else
    writeAll(line);
}

void setEventSink(std::function<void(const std::string&)> next) {
  std::lock_guard<std::mutex> hold(outLock());
  sink() = std::move(next);
}

}  // namespace svaudio
