/*
 * Builds a log line in memory and hands it to the channel in one write, if the channel shows its
 * level.
 */
#include "Platform/Logging/Logger.h"

namespace platform::logging {

void Logger::log(LogLevel level, std::string_view message) const {
  if (!channel_->shows(level)) return;
  std::string line;
  line.reserve(message.size() + subsystem_.size() + category_.size() + 16);
  line.append(subsystem_).append("[").append(category_).append("] ").append(levelName(level)).append(": ");
  // Newlines become spaces, so "a\nb" stays on one line.
  for (char c : message) line.push_back(c == '\n' ? ' ' : c);
  line.push_back('\n');
  channel_->write(line);
}

std::string Logger::privateValue(std::string_view) { return "<private>"; }

}  // namespace platform::logging
