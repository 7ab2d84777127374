// qwen3-tts-convert MODEL_FOLDER [SPEECH_TOKENIZER_FOLDER] OUTPUT_FOLDER [--verbose]
// Turns the public Qwen3-TTS download into the folder that sv-audio's "qwen3-tts" family loads.
// Without SPEECH_TOKENIZER_FOLDER the model folder's "speech_tokenizer" is used.
#include <cstdio>

#include "tools/Checkpoints/ConverterCommandLine.h"
#include "tools/Checkpoints/ToolRun.h"
#include "tools/Qwen3TTSConvert/Conversion/PublicCheckpoint.h"

namespace {

// The order of the positional arguments in this text must match how main picks them: the optional
// folder sits in the middle, so the output is the last one in both forms.
const char* const usage =
    R"(usage: qwen3-tts-convert MODEL_FOLDER [SPEECH_TOKENIZER_FOLDER] OUTPUT_FOLDER [--verbose]

Turns a downloaded public Qwen3-TTS Base model into the folder that sv-audio's "qwen3-tts" family
loads: talker/ (configuration, tokenizer files and the talker, code predictor and speaker encoder
weights), tokenizer/ (the speech tokenizer's weights and codec_config.json) and voices/.

  MODEL_FOLDER             the downloaded model folder: config.json, vocab.json, merges.txt,
                           tokenizer_config.json and the bfloat16 safetensors
  SPEECH_TOKENIZER_FOLDER  the speech tokenizer's folder (its config.json and safetensors);
                           MODEL_FOLDER/speech_tokenizer when left out
  OUTPUT_FOLDER            the folder to write; an earlier conversion there is replaced as a whole,
                           keeping the voices put into it; any other folder must be empty
  --verbose                a line per stage (read, convert, write) with its counts, and the
                           write's progress at most once a second, on standard error
  --help                   this text

Voices: put <name>.wav and <name>.txt (its transcript) into OUTPUT_FOLDER/voices/.

Then:
  build/sv-audio/sv-audio --config '{"stt":[],"tts":[{"family":"qwen3-tts","dir":"OUTPUT_FOLDER"}]}'

More in README.md, section "Qwen3-TTS models".
)";

}  // namespace

int main(int argc, char** argv) {
  // Two or three positional arguments are accepted; the lines below tell the two forms apart by
  // the count alone.
  const auto args = checkpoints::converterArguments(argc, argv, usage, {2, 3});
  const std::filesystem::path model = args[0];
  // With "M OUT" the codec folder becomes M/speech_tokenizer; with "M C OUT" it is C. In the short
  // form args[1] is the output, so it must not be read as the codec folder.
  const std::filesystem::path codec = args.size() == 3 ? std::filesystem::path(args[1]) : model / "speech_tokenizer";
  const std::filesystem::path output = args.back();
  return checkpoints::runTool(usage, [&] {
    // Prints only after convertFolder has returned, which is after the new folder was swapped into
    // place; an exception leaves through the lambda into runTool and nothing is reported as
    // written.
    const auto c = qwen3tts::convert::convertFolder(model, codec, output);
    std::printf("%swritten: %s\n", qwen3tts::convert::summary(c).c_str(), output.c_str());
  });
}
