// parakeet-convert MODEL.nemo OUTPUT_FOLDER
// Converts a public Parakeet-TDT checkpoint into the model folder that sv-audio's "parakeet" family
// loads (encoder/decoder/joint .mlmodelc, vocab.json, config.json).
#include <cstdio>

#include "tools/ParakeetConvert/Conversion/NemoParakeet.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL.nemo OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const auto conversion = parakeet::convert::convertNemoFile(argv[1], argv[2]);
    std::printf("%s", parakeet::convert::summary(conversion).c_str());
    std::printf("written: %s\n", argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parakeet-convert: %s\n", e.what());
    return 1;
  }
  return 0;
}
