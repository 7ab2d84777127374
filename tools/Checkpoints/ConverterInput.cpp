/*
 * Answers two questions about a converter's input: before the work, whether the path is one the
 * converter can take, and around the work, whether the mapped files stayed as they were. The first
 * gives its answer as text or nullopt, the second by throwing.
 */
#include "tools/Checkpoints/ConverterInput.h"

#include "Tensor/IO.h"

namespace checkpoints {

std::optional<std::string> inputProblem(const std::filesystem::path& input, InputKind kind, audio::SpeechFamily family,
                                        const std::string& reads) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status status = fs::status(input, ec);
  // Tested before `ec`, which may be set for a missing path as well.
  if (status.type() == fs::file_type::not_found) return input.string() + " does not exist; " + reads;
  if (ec) return input.string() + " cannot be looked at (" + ec.message() + "); " + reads;
  std::string also;
  // Looked at before the kind of path, so that another family's folder is answered with its
  // converter and not just with "is a folder, not a file".
  if (const auto found = audio::recogniseSpeechFolder(input)) {
    const std::string sv = std::string("sv-audio's \"") + audio::familyName(found->family) + "\" family";
    if (found->converted)
      return input.string() + " " +
             (found->family == family ? std::string("is a converted model already") : audio::describe(*found, input)) +
             ": " + sv + " loads it as it is";
    if (found->family != family)
      return input.string() + " " + audio::describe(*found, input) + ": " + audio::converterOf(found->family) +
             " converts " + (found->download == input ? std::string("it") : found->download.string()) + ", for " + sv;
    // Only a hint for the messages below; when the kind of path is right it is dropped and the
    // input accepted.
    if (found->download != input) also = ", such as " + found->download.string();
  }
  std::string what;
  if (kind == InputKind::folder && !fs::is_directory(status))
    what = fs::is_regular_file(status) ? "is a file, not a folder" : "is not a folder";
  else if (kind == InputKind::file && fs::is_directory(status))
    what = "is a folder, not a file";
  else if (kind == InputKind::file && !fs::is_regular_file(status))
    what = "is not an ordinary file";
  else
    return std::nullopt;
  return input.string() + " " + what + "; " + reads + also;
}

void readingInput(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    // Throws in place of the caught exception when a mapped file has changed; otherwise the
    // original goes on unaltered.
    tensor::io::checkMappedFiles();
    throw;
  }
  tensor::io::checkMappedFiles();
}

}  // namespace checkpoints
