#pragma once
// The input a converter is given on its command line, checked before anything is read from it, so
// that a wrong path is answered with what the converter reads rather than with the first file it
// could not open.
#include <filesystem>
#include <optional>
#include <string>

namespace checkpoints {

enum class InputKind { folder, file };

// None when `input` exists and is a folder or an ordinary file as `kind` says; otherwise what it is
// ("<input> does not exist", "… is a file, not a folder", "… is a folder, not a file", "… is not
// an ordinary file") followed by "; " and `reads`, the sentence saying what the converter reads.
std::optional<std::string> inputProblem(const std::filesystem::path& input, InputKind kind, const std::string& reads);

}  // namespace checkpoints
