/*
 * Reports a conversion's read, convert and write stages as progress lines, and can pause the
 * process at a stage for a test. readStage sums the input sizes, WriteProgress turns byte counts
 * into running lines, and writeStage measures the finished folder. These three also call holdAt,
 * which takes effect even when progress lines are off.
 */
#include "tools/Checkpoints/ConversionStages.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace checkpoints {

namespace fs = std::filesystem;
using platform::logging::ProgressLog;

namespace {

std::string filesText(size_t files, int64_t bytes) {
  return std::to_string(files) + (files == 1 ? " file, " : " files, ") + ProgressLog::bytes(bytes);
}

void writeLine(const fs::path& folder) {
  if (!ProgressLog::on()) return;
  size_t files = 0;
  int64_t bytes = 0;
  std::error_code ec;
  // Errors go to ec instead of throwing, so an unreadable folder ends the walk early and the line
  // shows what was counted until then.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry;
    if (!it->is_regular_file(entry)) continue;
    const auto size = it->file_size(entry);
    if (entry) continue;
    ++files;
    bytes += static_cast<int64_t>(size);
  }
  ProgressLog::line("write " + folder.string() + ": " + filesText(files, bytes));
}

}  // namespace

void readStage(const std::string& what, const std::vector<fs::path>& files, size_t tensors) {
  holdAt("read");
  if (!ProgressLog::on()) return;
  int64_t bytes = 0;
  for (const auto& file : files) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A file of unknown size adds no bytes but is still counted in files.size().
    if (!ec) bytes += static_cast<int64_t>(size);
  }
  ProgressLog::line("read " + what + ": " + std::to_string(tensors) + " tensors in " + filesText(files.size(), bytes));
}

void convertStage(const std::string& text) { ProgressLog::line("convert: " + text); }

void writeStage(const fs::path& folder) {
  writeLine(folder);
  holdAt("end");
}

WriteProgress::WriteProgress(const fs::path& folder, int64_t total) : lines_("write", folder.string(), total) {}

void WriteProgress::add(uint64_t bytes) {
  written_ += static_cast<int64_t>(bytes);
  lines_(written_, 0);
  // Holds after the first bytes are counted, so the pause falls midway through writing.
  if (!begun_) {
    begun_ = true;
    holdAt("write");
  }
}

tensor::io::WriteProgress WriteProgress::adder() {
  // Captures this: the object must outlive the callback and stay in place.
  return [this](uint64_t bytes) { add(bytes); };
}

void holdAt(std::string_view stage) {
  static const char* const hold = std::getenv("SV_TEST_HOLD_CONVERTER");
  if (hold == nullptr) return;
  const std::string_view text(hold);
  // Splits at the first colon: "write:/tmp/a:b" holds stage "write" with file "/tmp/a:b".
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != stage) return;
  const std::string file(text.substr(colon + 1));
  // Once: the file stands for the hold having been reached.
  const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made < 0) return;
  ::close(made);
  // Deleting the file resumes the run; otherwise it resumes after a minute.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  while (fs::exists(file, ec) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace checkpoints
