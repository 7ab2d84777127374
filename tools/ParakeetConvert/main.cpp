// parakeet-convert MODEL.nemo OUTPUT_FOLDER [--verbose]
// Converts a public Parakeet-TDT checkpoint into the model folder that sv-audio's "parakeet" family
// loads (encoder/decoder/joint .mlmodelc, vocab.json, config.json).
#include <cstdio>

#include "tools/Checkpoints/ConverterCommandLine.h"
#include "tools/Checkpoints/ToolRun.h"
#include "tools/ParakeetConvert/Conversion/NemoParakeet.h"

namespace {

// Handed to both converterArguments and runTool, so the help text and the tool's error path share
// one wording. It is a raw string literal: the line breaks, indentation and quotes below are
// printed as they stand.
const char* const usage = R"(usage: parakeet-convert MODEL.nemo OUTPUT_FOLDER [--verbose]

Converts a downloaded public Parakeet-TDT checkpoint into the model folder that sv-audio's
"parakeet" family loads (encoder.mlmodelc, decoder.mlmodelc, joint.mlmodelc, vocab.json,
config.json).

  MODEL.nemo     the .nemo file of a FastConformer TDT model (a tar archive holding
                 model_config.yaml, model_weights.ckpt and the SentencePiece tokenizer.model),
                 for example parakeet-tdt-0.6b-v2.nemo
  OUTPUT_FOLDER  the model folder to write; an earlier model there is replaced as a whole once the
                 new one is complete
  --verbose      a line per stage (read, convert, write) with its counts, and the
                 write's progress at most once a second, on standard error
  --help         this text

Then:
  build/sv-audio/sv-audio --config '{"stt":[{"family":"parakeet","dir":"OUTPUT_FOLDER"}],"tts":[]}'

More in README.md, section "Parakeet models".
)";

}  // namespace

int main(int argc, char** argv) {
  // The body below indexes args[0] and args[1] without a check of its own, so it relies on exactly
  // two positional arguments being accepted here.
  const auto args = checkpoints::converterArguments(argc, argv, usage, {2});
  return checkpoints::runTool(usage, [&] {
    const auto conversion = parakeet::convert::convertNemoFile(args[0], args[1]);
    // Reached only when the conversion returned without throwing, so a failed run prints no
    // summary. The text goes through "%s" because a percent sign in it would otherwise be read as
    // a format directive.
    std::printf("%s", parakeet::convert::summary(conversion).c_str());
    std::printf("written: %s\n", args[1].c_str());
  });
}
