#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Logging/LogChannel.h"

namespace flux2 {

// Process-wide leveled diagnostic log of the FLUX.2 library; lines go to standard output
// (which the image engine has pointed at standard error before any library code runs).
struct Flux2Debug {
  // verbose, info, warning and error are the levels used here.
  using Level = platform::logging::LogLevel;

  static inline platform::logging::LogChannel channel{platform::logging::LogStream::standardOutput, true,
                                                      Level::warning};
  // Master switch: when false nothing prints, whatever the level.
  static inline std::atomic<bool>& enabled = channel.enabled;
  static inline std::atomic<Level>& minLevel = channel.minimum;

  // No level for values outside 0-3.
  static std::optional<Level> levelFromRaw(int raw);
  static const char* prefix(Level level);

  static bool isLoggable(Level level);
  // Writes "<prefix> <message>\n" as one item and flushes standard output.
  static void log(const std::string& message, Level level);
  static void verbose(const std::string& message) { log(message, Level::verbose); }
  static void info(const std::string& message) { log(message, Level::info); }
  static void warning(const std::string& message) { log(message, Level::warning); }
  static void error(const std::string& message) { log(message, Level::error); }

  static void enableDebugMode();
  static void setNormalMode();

  // Runs the block; on success logs "<label>: <seconds, 3 decimals>s" at info. A failure
  // propagates unchanged and logs nothing.
  template <class F>
  static auto timed(const std::string& label, F&& block) -> decltype(block()) {
    double start = nowSeconds();
    if constexpr (std::is_void_v<decltype(block())>) {
      std::forward<F>(block)();
      logElapsed(label, nowSeconds() - start);
    } else {
      auto result = std::forward<F>(block)();
      logElapsed(label, nowSeconds() - start);
      return result;
    }
  }

  // The same for a block that starts asynchronous work and hands back its future.
  template <class F>
  static auto timedAsync(const std::string& label, F&& block) -> decltype(block().get()) {
    double start = nowSeconds();
    auto future = std::forward<F>(block)();
    if constexpr (std::is_void_v<decltype(future.get())>) {
      future.get();
      logElapsed(label, nowSeconds() - start);
    } else {
      auto result = future.get();
      logElapsed(label, nowSeconds() - start);
      return result;
    }
  }

 private:
  static double nowSeconds();
  static void logElapsed(const std::string& label, double seconds);
};

}  // namespace flux2
