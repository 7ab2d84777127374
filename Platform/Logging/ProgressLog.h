#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Logging/LogChannel.h"

namespace platform::logging {

// Lines for a user who watches long work advance: downloads, model loads, a converter's stages.
// They go to standard error, apart from the libraries' diagnostic channels (whose switches and
// levels stay as they are), and only once a program switches them on (its --verbose).
struct ProgressLog {
  static inline LogChannel channel{LogStream::standardError, false, LogLevel::info};

  static bool on() { return channel.enabled.load(std::memory_order_relaxed); }
  // The text as one line, when switched on.
  static void line(std::string_view text);
  // "loading <network> from <path> (<size>)", written before a network's weights are read so that
  // a long load says what it is doing; the size (of the file, or of the folder's files) is left
  // out when it cannot be measured.
  static void loading(std::string_view network, const std::filesystem::path& path);
  // A byte count in decimal units: "812 bytes", "4.5 kB", "15.3 MB", "3.94 GB".
  static std::string bytes(int64_t count);
};

// One file's transfer as lines "download <label>: <received> of <total> (<percent>%)", given as
// an HTTP client's byte progress: a line at the first bytes, then at most one a second, and one
// when the last byte has come. `expected` (the listed size; 0 or less when unknown) stands in for
// a total the server does not announce; without either the line gives the bytes alone. Other work
// told in bytes (a converter's write) names its own action in place of "download".
class TransferProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  TransferProgress(std::string label, int64_t expected, Clock clock = {});
  TransferProgress(std::string_view action, std::string label, int64_t expected, Clock clock = {});
  void operator()(int64_t received, int64_t total);

 private:
  std::string label_;  // with the action in front
  int64_t expected_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool finished_ = false;
};

}  // namespace platform::logging
