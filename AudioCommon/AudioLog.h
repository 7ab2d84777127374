#pragma once

#include <string>
#include <string_view>

namespace audio {

enum class LogLevel { debug = 0, info = 1, notice = 2, error = 3, fault = 4 };

// One named channel of the speech library's log. Lines go to standard error (never standard
// output, which belongs to the engines' protocols) as "subsystem[category] level: message".
class Logger {
 public:
  constexpr Logger(std::string_view subsystem, std::string_view category)
      : subsystem_(subsystem), category_(category) {}
  void log(LogLevel level, const std::string& message) const;
  void debug(const std::string& message) const { log(LogLevel::debug, message); }
  void info(const std::string& message) const { log(LogLevel::info, message); }
  void notice(const std::string& message) const { log(LogLevel::notice, message); }
  void error(const std::string& message) const { log(LogLevel::error, message); }

  std::string_view subsystem() const { return subsystem_; }
  std::string_view category() const { return category_; }

 private:
  std::string_view subsystem_;
  std::string_view category_;
};

struct AudioLog {
  static const Logger modelLoading;
  static const Logger inference;
  static const Logger download;
  static const Logger pipeline;

  // Stands in for a value that came from a request (text, language, speaker name): such values
  // are never written to the log.
  static std::string privateValue(const std::string& value);

  // Lines below this level are dropped; debug lines are dropped by default.
  static void setMinimumLevel(LogLevel level);
  static LogLevel minimumLevel();
};

}  // namespace audio
