// qwen3-tts-convert MODEL_FOLDER [SPEECH_TOKENIZER_FOLDER] OUTPUT_FOLDER
// Turns the public Qwen3-TTS download into the folder that sv-audio's "qwen3-tts" family loads.
// Without SPEECH_TOKENIZER_FOLDER the model folder's "speech_tokenizer" is used.
#include <cstdio>

#include "tools/Qwen3TTSConvert/Conversion/PublicCheckpoint.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s MODEL_FOLDER [SPEECH_TOKENIZER_FOLDER] OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path model = argv[1];
  const std::filesystem::path codec = argc == 4 ? std::filesystem::path(argv[2]) : model / "speech_tokenizer";
  const std::filesystem::path output = argv[argc - 1];
  try {
    const auto c = qwen3tts::convert::convertFolder(model, codec, output);
    std::printf("%swritten: %s\n", qwen3tts::convert::summary(c).c_str(), output.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-tts-convert: %s\n", e.what());
    return 1;
  }
  return 0;
}
