// whisper-convert CHECKPOINT_FOLDER OUTPUT_FOLDER
// Converts a public Whisper checkpoint folder into the model folder that sv-audio's "whisper"
// family loads.
#include <cstdio>

#include "tools/WhisperConvert/Conversion/HfWhisper.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CHECKPOINT_FOLDER OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    const auto c = whisper::convert::convertFolder(argv[1], argv[2]);
    std::printf("%swritten: %s\n", whisper::convert::summary(c).c_str(), argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "whisper-convert: %s\n", e.what());
    return 1;
  }
  return 0;
}
