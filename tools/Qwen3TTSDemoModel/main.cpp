// Writes a speech-model bundle with random weights: qwen3-tts-demo-model <folder> [bits]
#include <cstdlib>
#include <iostream>

#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: qwen3-tts-demo-model <folder> [bits: 0, 4 or 8]\n";
    return 2;
  }
  qwen3tts::demo::DemoBundleOptions options;
  if (argc > 2) options.bits = std::atoi(argv[2]);
  qwen3tts::demo::writeDemoBundle(argv[1], options);
  std::cout << argv[1] << "\n";
  return 0;
}
