// ernie-demo-model <folder> [--bits N] [--group G] [--seed S]
// Writes a small ERNIE-Image-Turbo model folder with random weights (bfloat16, or quantized with
// --bits), for trying the engine end to end without the real checkpoint.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tools/ErnieDemoModel/DemoModel.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ernie-demo-model <folder> [--bits N] [--group G] [--seed S]\n");
    return 2;
  }
  ernie::demo::DemoModelSpec spec;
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
  try {
    ernie::demo::writeDemoModel(argv[1], spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ernie-demo-model: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", argv[1]);
  return 0;
}
