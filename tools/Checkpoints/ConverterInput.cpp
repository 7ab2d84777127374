#include "tools/Checkpoints/ConverterInput.h"

namespace checkpoints {

std::optional<std::string> inputProblem(const std::filesystem::path& input, InputKind kind, const std::string& reads) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(input, ec);
  std::string what;
  if (status.type() == fs::file_type::not_found)
    what = "does not exist";
  else if (ec)
    what = "cannot be looked at (" + ec.message() + ")";
  else if (kind == InputKind::folder && !fs::is_directory(status))
    what = fs::is_regular_file(status) ? "is a file, not a folder" : "is not a folder";
  else if (kind == InputKind::file && fs::is_directory(status))
    what = "is a folder, not a file";
  else if (kind == InputKind::file && !fs::is_regular_file(status))
    what = "is not an ordinary file";
  else
    return std::nullopt;
  return input.string() + " " + what + "; " + reads;
}

}  // namespace checkpoints
