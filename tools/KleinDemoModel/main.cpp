// klein-demo-model MODELS_DIR [--tokenizer QWEN3_TOKENIZER_FOLDER] [--seed N]
// Writes a small FLUX.2 klein 4B models folder with random weights (see KleinDemoModel.h).
#include <cstdio>
#include <string>

#include "tools/KleinDemoModel/KleinDemoModel.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]).rfind("--", 0) == 0) {
    std::fprintf(stderr, "usage: klein-demo-model MODELS_DIR [--tokenizer FOLDER] [--seed N]\n");
    return 2;
  }
  flux2::demo::KleinDemoModelSpec spec;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--tokenizer") {
      spec.tokenizerFolder = argv[i + 1];
    } else if (option == "--seed") {
      spec.seed = std::stoull(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  try {
    const auto model = flux2::demo::writeKleinDemoModel(argv[1], spec);
    std::printf("transformer (bf16):   %s\n", model.transformerBf16.c_str());
    std::printf("transformer (qint8):  %s\n", model.transformer8bit.c_str());
    std::printf("VAE (standard):       %s\n", model.vaeStandard.c_str());
    std::printf("VAE (small decoder):  %s\n", model.vaeSmallDecoder.c_str());
    std::printf("text encoder (Qwen3): %s (%s tokenizer)\n", model.textEncoder.c_str(),
                model.realTokenizer ? "real Qwen3" : "byte-level");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "klein-demo-model: %s\n", e.what());
    return 1;
  }
  return 0;
}
