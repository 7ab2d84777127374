#pragma once
// The input a converter is given on its command line, checked before anything is read from it, so
// that a wrong path is answered with what the converter reads rather than with the first file it
// could not open.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "AudioCommon/SpeechFolders.h"

namespace checkpoints {

enum class InputKind { folder, file };

// None when `input` exists, is a folder or an ordinary file as `kind` says, and is no other
// speech family's download and no converted model (audio::recogniseSpeechFolder). Otherwise what
// it is: "<input> does not exist", "… is a file, not a folder", "… is a folder, not a file", "… is
// not an ordinary file", each followed by "; " and `reads`, the sentence saying what the converter
// of `family` reads (and ", such as <file>" when the folder holds that family's download); "… is a
// converted model already: sv-audio's "<family>" family loads it as it is"; "… is a Qwen3-TTS model
// folder as downloaded: qwen3-tts-convert converts it, for sv-audio's "qwen3-tts" family".
std::optional<std::string> inputProblem(const std::filesystem::path& input, InputKind kind, audio::SpeechFamily family,
                                        const std::string& reads);

// Runs `work`, the stages that read the input's tensors from its mapped files (converting,
// writing). A file of the input cut short or written in place meanwhile (another process rewriting
// it, a download restarted over it) fails it with tensor::TensorError::mappedFileChanged naming the
// file, "<file> changed size while it was read", in place of whatever the work came to: zeros read past
// the file's end, or a write of its pages failing "Bad address" with the output's temporary named.
void readingInput(const std::function<void()>& work);

}  // namespace checkpoints
