// whisper-convert CHECKPOINT_FOLDER OUTPUT_FOLDER [--verbose]
// Converts a public Whisper checkpoint folder into the model folder that sv-audio's "whisper"
// family loads.
#include <cstdio>

#include "tools/Checkpoints/ConverterCommandLine.h"
#include "tools/Checkpoints/ToolRun.h"
#include "tools/WhisperConvert/Conversion/HfWhisper.h"

namespace {

// The list of files and the order in which weights are chosen describe what convertFolder does, so
// a change there needs one here too.
const char* const usage = R"(usage: whisper-convert CHECKPOINT_FOLDER OUTPUT_FOLDER [--verbose]

Converts a downloaded public Whisper checkpoint into the model folder that sv-audio's "whisper"
family loads (MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc,
generation_config.json, tokenizer.json, tokenizer_config.json).

  CHECKPOINT_FOLDER  the downloaded folder in the safetensors layout: config.json,
                     generation_config.json, tokenizer.json (tokenizer_config.json) and one set of
                     weights: the files of model.safetensors.index.json, else model.safetensors,
                     else one complete -NNNNN-of-NNNNN series
  OUTPUT_FOLDER      the model folder to write; an earlier model there is replaced as a whole once
                     the new one is complete
  --verbose          a line per stage (read, convert, write) with its counts, and the
                     write's progress at most once a second, on standard error
  --help             this text

Then:
  build/sv-audio/sv-audio --config '{"stt":[{"family":"whisper","dir":"OUTPUT_FOLDER"}],"tts":[]}'

More in README.md, section "Whisper models".
)";

}  // namespace

// The {2} goes with the two entries of args read below, checkpoint first and output second; change
// them together.
int main(int argc, char** argv) {
  const auto args = checkpoints::converterArguments(argc, argv, usage, {2});
  return checkpoints::runTool(usage, [&] {
    // Returns only after the new folder has been put in place. If it throws, the print below is
    // skipped, so standard output never names a model that was not written.
    const auto c = whisper::convert::convertFolder(args[0], args[1]);
    // summary ends each of its lines with a newline, so "written:" starts on its own line. The
    // temporary string lives until printf returns, which keeps the c_str pointer valid.
    std::printf("%swritten: %s\n", whisper::convert::summary(c).c_str(), args[1].c_str());
  });
}
