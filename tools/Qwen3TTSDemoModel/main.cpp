// Writes a speech-model bundle with random weights: qwen3-tts-demo-model <folder> [bits]
#include <cstdlib>
#include <iostream>

#include "Platform/System/CommandLine.h"
#include "tools/Checkpoints/ToolRun.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

namespace {

const char* const usage = R"(usage: qwen3-tts-demo-model FOLDER [BITS]

Writes a small Qwen3-TTS speech model folder with random weights, as sv-audio's "qwen3-tts"
family loads it (talker/, tokenizer/, voices/), for trying the engine end to end without the
released checkpoint. The speech it makes is noise.

  FOLDER  the folder to write, created with its parents
  BITS    0 (default: float weights), 4 or 8: the talker's and code predictor's linear layers packed
  --help  this text

Then:
  build/sv-audio/sv-audio --config '{"stt":[],"tts":[{"family":"qwen3-tts","dir":"FOLDER"}]}'

More in README.md, section "Qwen3-TTS models".
)";

}  // namespace

// Folder and bits are settled before the work starts, and the exit code comes from runTool except
// for a missing argument, which ends here with 2.
int main(int argc, char** argv) {
  const platform::CommandLine line(argc, argv);
  platform::answerHelp(line, usage);
  // Must come before the lines below, which read argv[1]; answerHelp comes earlier still, so that
  // --help is not taken for a folder.
  if (argc < 2) {
    std::cerr << "usage: qwen3-tts-demo-model <folder> [bits: 0, 4 or 8] (see --help)\n";
    return 2;
  }
  platform::refuseEmptyPath(usage, argv[1]);
  platform::refuseOptionAsOutput("qwen3-tts-demo-model", argv[1]);
  qwen3tts::demo::DemoBundleOptions options;
  // Without a second argument, bits keeps the default set in DemoBundleOptions.
  if (argc > 2) options.bits = std::atoi(argv[2]);
  return checkpoints::runTool(usage, [&] {
    qwen3tts::demo::writeDemoBundle(argv[1], options);
    // Reached only when writeDemoBundle has returned, so a run that throws prints no folder name
    // on standard output.
    std::cout << argv[1] << "\n";
  });
}
