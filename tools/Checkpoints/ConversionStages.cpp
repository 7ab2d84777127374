#include "tools/Checkpoints/ConversionStages.h"

#include "Platform/Logging/ProgressLog.h"

namespace checkpoints {

namespace fs = std::filesystem;
using platform::logging::ProgressLog;

namespace {

std::string filesText(size_t files, int64_t bytes) {
  return std::to_string(files) + (files == 1 ? " file, " : " files, ") + ProgressLog::bytes(bytes);
}

}  // namespace

void readStage(const std::string& what, const std::vector<fs::path>& files, size_t tensors) {
  if (!ProgressLog::on()) return;
  int64_t bytes = 0;
  for (const auto& file : files) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!ec) bytes += static_cast<int64_t>(size);
  }
  ProgressLog::line("read " + what + ": " + std::to_string(tensors) + " tensors in " + filesText(files.size(), bytes));
}

void convertStage(const std::string& text) { ProgressLog::line("convert: " + text); }

void writeStage(const fs::path& folder) {
  if (!ProgressLog::on()) return;
  size_t files = 0;
  int64_t bytes = 0;
  std::error_code ec;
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

}  // namespace checkpoints
