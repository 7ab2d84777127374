// parakeet-convert MODEL.nemo OUTPUT_FOLDER
// Converts a public Parakeet-TDT checkpoint into the model folder that sv-audio's "parakeet" family
// loads (encoder/decoder/joint .mlmodelc, vocab.json, config.json).
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ParakeetASR/ParakeetBundle.h"
#include "tools/ParakeetConvert/Conversion/NemoParakeet.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL.nemo OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path nemo = argv[1], output = argv[2];
  try {
    const fs::path scratch = fs::path(output.string() + ".extract-" + std::to_string(::getpid()));
    auto conversion = parakeet::convert::convertNemo(nemo, scratch);
    std::printf("%s", parakeet::convert::summary(conversion).c_str());
    parakeet::writeParakeetBundle(output, conversion.contents);
    std::printf("written: %s\n", output.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parakeet-convert: %s\n", e.what());
    return 1;
  }
  return 0;
}
