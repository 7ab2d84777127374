#pragma once

#include <string>
#include <string_view>

#include "Platform/Logging/LogChannel.h"

namespace platform::logging {

// One named category of a channel. Lines read "subsystem[category] level: message", with the
// message on one line.
class Logger {
 public:
  constexpr Logger(const LogChannel& channel, std::string_view subsystem, std::string_view category)
      : channel_(&channel), subsystem_(subsystem), category_(category) {}

  void log(LogLevel level, std::string_view message) const;
  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }

  std::string_view subsystem() const { return subsystem_; }
  std::string_view category() const { return category_; }

  // Stands in for a value that came from a user (text, language, speaker name): such values are
  // never written to a log.
  static std::string privateValue(std::string_view value);

 private:
  const LogChannel* channel_;
  std::string_view subsystem_;
  std::string_view category_;
};

}  // namespace platform::logging
