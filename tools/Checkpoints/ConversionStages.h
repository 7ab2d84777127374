#pragma once
// The converters' stages as progress lines (standard error, shown with a converter's --verbose),
// one line as each stage ends, with its counts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace checkpoints {

// "read <what>: <tensors> tensors in <files> files, <bytes>"; the bytes are the files' sizes.
void readStage(const std::string& what, const std::vector<std::filesystem::path>& files, size_t tensors);
// "convert: <text>"
void convertStage(const std::string& text);
// "write <folder>: <files> files, <bytes>", counted in the folder as it was written.
void writeStage(const std::filesystem::path& folder);

}  // namespace checkpoints
