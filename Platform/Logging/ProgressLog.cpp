/*
 * Words progress lines and writes them through ProgressLog's channel, doing nothing while that is
 * off. TransferProgress is called again and again with byte counts; last_ and finished_ decide
 * which calls become a line. Its lines and those of loading share bytes for their sizes.
 */
#include "Platform/Logging/ProgressLog.h"

#include <cstdio>

namespace platform::logging {
namespace {

namespace fs = std::filesystem;

// The file's size, or the sum of the ordinary files directly in the folder (links followed, as a
// hub cache's snapshot holds them); none when nothing can be measured.
std::optional<int64_t> sizeOf(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<int64_t>(size);
  }
  fs::directory_iterator it(path, ec), end;
  if (ec) return std::nullopt;
  int64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // Each entry has its own error code, so a broken link is left out of the sum instead of ending
    // it.
    std::error_code entry;
    if (!it->is_regular_file(entry)) continue;
    const auto size = it->file_size(entry);
    if (!entry) total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace

void ProgressLog::line(std::string_view text) {
  if (!on()) return;
  std::string line(text);
  line.push_back('\n');
  channel.write(line);
}

void ProgressLog::loading(std::string_view network, const fs::path& path) {
  if (!on()) return;
  std::string text = "loading " + std::string(network) + " from " + path.string();
  if (const auto size = sizeOf(path)) text += " (" + bytes(*size) + ")";
  line(text);
}

std::string ProgressLog::bytes(int64_t count) {
  char text[48];
  const double value = static_cast<double>(count);
  if (count < 1000)
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(count));
  else if (count < 1000000)
    std::snprintf(text, sizeof text, "%.1f kB", value / 1e3);
  else if (count < 1000000000)
    std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
  else
    std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
  return text;
}

TransferProgress::TransferProgress(std::string label, int64_t expected, Clock clock)
    : TransferProgress("download", std::move(label), expected, std::move(clock)) {}

TransferProgress::TransferProgress(std::string_view action, std::string label, int64_t expected, Clock clock)
    : label_(std::string(action) + " " + label), expected_(expected), clock_(std::move(clock)) {}

void TransferProgress::operator()(int64_t received, int64_t total) {
  if (!ProgressLog::on() || finished_ || received <= 0) return;
  // A positive expected size wins over the reported total, which counts only when expected_ is 0
  // or less.
  const int64_t whole = expected_ > 0 ? expected_ : total;
  const bool complete = whole > 0 && received >= whole;
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  // last_ moves only when a line is written: calls at 0 s, 0.4 s and 1.2 s write the first and the
  // third. The completing call passes whatever the time.
  if (!complete && last_ && now - *last_ < std::chrono::seconds(1)) return;
  last_ = now;
  // Later calls now return at the top, so the completing line is not repeated.
  finished_ = complete;
  std::string text = label_ + ": " + ProgressLog::bytes(received);
  if (whole > 0) {
    // Division rounds down, so 999 of 1000 gives 99. More bytes than expected still read 100.
    const int64_t percent = complete ? 100 : received * 100 / whole;
    text += " of " + ProgressLog::bytes(whole) + " (" + std::to_string(percent) + "%)";
  }
  ProgressLog::line(text);
}

}  // namespace platform::logging
