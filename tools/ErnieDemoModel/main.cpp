// ernie-demo-model <folder> [--bits N] [--group G] [--seed S]
// Writes a small ERNIE-Image-Turbo model folder with random weights (bfloat16, or quantized with
// --bits), for trying the engine end to end without the real checkpoint.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/System/CommandLine.h"
#include "tools/Checkpoints/ToolRun.h"
#include "tools/ErnieDemoModel/DemoModel.h"

namespace {

const char* const usage = R"(usage: ernie-demo-model FOLDER [--bits N] [--group G] [--seed S]

Writes a small ERNIE-Image-Turbo models folder with random weights (transformer/, text_encoder/,
vae/, tokenizer/) for trying sv-image end to end without the released checkpoint: the networks
have the released layout but are narrow and shallow, so the pictures are coloured noise.

  FOLDER     the folder to write, created with its parents; files of the same names are replaced
  --bits N   pack every linear layer and the embedding at N bits (2 to 8); 0, the default, keeps
             bfloat16 weights
  --group G  the packed layers' group size (64)
  --seed S   the seed of the random weights (1)
  --help     this text

Then, with FOLDER as an absolute path:
  build/sv-image/sv-image --config '{"family":"ernie-image-turbo","models_dir":"FOLDER"}'

More in README.md, section "ERNIE demo".
)";

}  // namespace

// Settles the folder argument first, then reads flag and value pairs into a DemoModelSpec, and
// only then calls writeDemoModel. Options left out keep the spec's defaults. Bad usage found here
// returns 2; otherwise the exit code is whatever runTool returns.
int main(int argc, char** argv) {
  const platform::CommandLine line(argc, argv);
  // Help has to come before the argument checks, since a lone --help would otherwise be taken as
  // the folder in argv[1].
  platform::answerHelp(line, usage);
  if (argc < 2) {
    std::fprintf(stderr, "usage: ernie-demo-model <folder> [--bits N] [--group G] [--seed S] (see --help)\n");
    return 2;
  }
  platform::refuseEmptyPath(usage, argv[1]);
  platform::refuseOptionAsOutput("ernie-demo-model", argv[1]);
  ernie::demo::DemoModelSpec spec;
  // Flag and value are consumed together: in `demo --bits 4 --seed 7` the flags sit at argv[2] and
  // argv[4]. A repeated option keeps its last value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--bits")
      spec.bits = static_cast<int>(value);
    else if (flag == "--group")
      spec.groupSize = static_cast<int>(value);
    else if (flag == "--seed")
      spec.seed = static_cast<uint64_t>(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  // Writing starts only after the whole option list has been accepted, so an unknown option leaves
  // the disk untouched. The folder is printed once the model is complete.
  return checkpoints::runTool(usage, [&] {
    ernie::demo::writeDemoModel(argv[1], spec);
    std::printf("%s\n", argv[1]);
  });
}
