#pragma once

#include <atomic>
#include <string_view>

#include "Platform/Logging/LogLevel.h"

namespace platform::logging {

enum class LogStream : uint8_t { standardOutput, standardError };

// One library's (or one family's) diagnostic channel: an on/off switch, the lowest level it shows
// and the stream its lines go to. The library formats its lines; the channel writes each one in a
// single piece, so lines from concurrent threads never interleave. Constant-initialised, so a
// channel can be a static that other statics refer to.
class LogChannel {
 public:
  constexpr LogChannel(LogStream stream, bool on, LogLevel lowest) : enabled(on), minimum(lowest), stream_(stream) {}
  LogChannel(const LogChannel&) = delete;
  LogChannel& operator=(const LogChannel&) = delete;

  std::atomic<bool> enabled;
  std::atomic<LogLevel> minimum;

  bool shows(LogLevel level) const {
    return enabled.load(std::memory_order_relaxed) &&
           static_cast<uint8_t>(level) >= static_cast<uint8_t>(minimum.load(std::memory_order_relaxed));
  }

  // Writes the line (its newline included) whatever the switch says; standard output is flushed.
  void write(std::string_view line) const;

 private:
  LogStream stream_;
};

}  // namespace platform::logging
