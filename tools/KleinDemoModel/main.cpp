// klein-demo-model MODELS_DIR [--tokenizer QWEN3_TOKENIZER_FOLDER] [--seed N]
// Writes a small FLUX.2 klein 4B models folder with random weights (see KleinDemoModel.h).
#include <cstdio>
#include <string>

#include "Platform/System/CommandLine.h"
#include "tools/Checkpoints/ToolRun.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace {

const char* const usage = R"(usage: klein-demo-model MODELS_DIR [--tokenizer FOLDER] [--seed N]

Writes a small FLUX.2 klein 4B models folder with random weights, laid out as sv-image finds the
released parts: the transformer in bf16 and as a qint8 checkpoint, both VAEs and an 8-bit Qwen3
text encoder. The networks are narrow and shallow, so the pictures are noise.

  MODELS_DIR         the models folder to write, created with its parents
  --tokenizer FOLDER a folder with the real Qwen3 tokenizer files (tokenizer.json,
                     tokenizer_config.json) for the text encoder; without it, a byte-level one
  --seed N           the seed of the random weights (1)
  --help             this text

Then, with MODELS_DIR as an absolute path:
  build/sv-image/sv-image --config '{"models_dir":"MODELS_DIR"}'
  build/tools/KleinImageToImage/klein-image-to-image MODELS_DIR /tmp/out.png "in winter" ref.png

More in README.md, section "FLUX.2 klein" ("Demo model").
)";

}  // namespace

// Turns the command line into a KleinDemoModelSpec and passes it to writeKleinDemoModel. Only the
// tokenizer folder and the seed can be changed here, so the network sizes are the struct's small
// defaults. Bad usage found here returns 2; otherwise the exit code comes from runTool.
int main(int argc, char** argv) {
  const platform::CommandLine line(argc, argv);
  // Answered before argv[1] is examined, because a lone --help would otherwise stand in the place
  // of the models folder.
  platform::answerHelp(line, usage);
  if (argc < 2) {
    std::fprintf(stderr, "usage: klein-demo-model MODELS_DIR [--tokenizer FOLDER] [--seed N] (see --help)\n");
    return 2;
  }
  platform::refuseEmptyPath(usage, argv[1]);
  platform::refuseOptionAsOutput("klein-demo-model", argv[1]);
  flux2::demo::KleinDemoModelSpec spec;
  // Options come in pairs after the folder: in `models --seed 7` the flag is argv[2] and its value
  // argv[3]. When an option is repeated, the last value wins.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--tokenizer") {
      // An empty value is refused here because it would still set the optional folder, and the
      // tokenizer files would then be looked up relative to the working directory.
      platform::refuseEmptyPath(usage, argv[i + 1]);
      spec.tokenizerFolder = argv[i + 1];
    } else if (option == "--seed") {
      spec.seed = std::stoull(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  // Reached only when all pairs were accepted, so an unknown option stops the tool before any
  // folder is created.
  return checkpoints::runTool(usage, [&] {
    const auto model = flux2::demo::writeKleinDemoModel(argv[1], spec);
    std::printf("transformer (bf16):   %s\n", model.transformerBf16.c_str());
    std::printf("transformer (qint8):  %s\n", model.transformer8bit.c_str());
    std::printf("VAE (standard):       %s\n", model.vaeStandard.c_str());
    std::printf("VAE (small decoder):  %s\n", model.vaeSmallDecoder.c_str());
    // Shows which tokenizer was really written: a --tokenizer folder lacking one of the two files
    // ends up as "byte-level" here.
    std::printf("text encoder (Qwen3): %s (%s tokenizer)\n", model.textEncoder.c_str(),
                model.realTokenizer ? "real Qwen3" : "byte-level");
  });
}
