#include "AudioCommon/AudioLog.h"

#include <unistd.h>

#include <atomic>

namespace audio {
namespace {

std::atomic<int> minimum{static_cast<int>(LogLevel::info)};

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "info";
}

}  // namespace

const Logger AudioLog::modelLoading{"com.cantoral", "ModelLoading"};
const Logger AudioLog::inference{"com.cantoral", "Inference"};
const Logger AudioLog::download{"com.cantoral", "Download"};
const Logger AudioLog::pipeline{"com.cantoral", "Pipeline"};

void Logger::log(LogLevel level, const std::string& message) const {
  if (static_cast<int>(level) < minimum.load(std::memory_order_relaxed)) return;
  std::string line;
  line.reserve(message.size() + 48);
  line.append(subsystem_).append("[").append(category_).append("] ").append(levelName(level)).append(": ");
  for (char c : message) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  // One write per line so concurrent loggers never interleave inside a line.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string AudioLog::privateValue(const std::string&) { return "<private>"; }

void AudioLog::setMinimumLevel(LogLevel level) { minimum.store(static_cast<int>(level)); }
LogLevel AudioLog::minimumLevel() { return static_cast<LogLevel>(minimum.load()); }

}  // namespace audio
