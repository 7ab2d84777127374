#pragma once
// The converters' stages as progress lines (standard error, shown with a converter's --verbose),
// one line as each stage ends, with its counts, and the write's progress while it lasts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Logging/ProgressLog.h"
#include "Tensor/IO.h"

namespace checkpoints {

// "read <what>: <tensors> tensors in <files> files, <bytes>"; the bytes are the files' sizes.
void readStage(const std::string& what, const std::vector<std::filesystem::path>& files, size_t tensors);
// "convert: <text>"
void convertStage(const std::string& text);
// "write <folder>: <files> files, <bytes>", counted in the folder as it was written; the hold
// "end".
void writeStage(const std::filesystem::path& folder);

// The write as it goes, for the output `folder` (the name the user gave): "write <folder>:
// <written> of <total> (<percent>%)" at the first bytes, then at most a line a second and one at
// the end, as a download's lines go; writeStage's line follows once the folder is in place.
class WriteProgress {
 public:
  WriteProgress(const std::filesystem::path& folder, int64_t total);
  WriteProgress(const WriteProgress&) = delete;
  WriteProgress& operator=(const WriteProgress&) = delete;

  void add(uint64_t bytes);
  // For the writers that take a tensor::io::WriteProgress; refers to this object.
  tensor::io::WriteProgress adder();

 private:
  platform::logging::TransferProgress lines_;
  int64_t written_ = 0;
  bool begun_ = false;
};

// A test's hold on a converter at a stage, so that it can be interrupted or measured there
// without a race: with SV_TEST_HOLD_CONVERTER=<stage>:<file> in the environment, a converter that
// reaches <stage> ("unpack": the first file of an archive unpacked; "read": the input's tensors
// read, from their mapped files; "write": the first bytes of the output written; "end": the output
// in place) creates <file> and waits until the file is removed or a signal ends it, a minute at
// most. Without the variable nothing happens.
void holdAt(std::string_view stage);

}  // namespace checkpoints
