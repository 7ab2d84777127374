#pragma once
// Writes a complete ERNIE-Image-Turbo model folder with random weights at a chosen size: the three
// weight folders (the transformer in two shards with an index) and a small byte-level tokenizer.
#include <cstdint>
#include <string>
#include <vector>

#include "ErnieImage/ErnieDims.h"

namespace ernie::demo {

// Widths small enough to run in a moment, with the released model's head size and layout.
ErnieDims smallDims();

struct DemoModelSpec {
  ErnieDims dims = smallDims();
  int bits = 0;  // 0: bfloat16 weights; else every linear layer and the embedding packed
  int groupSize = 64;
  uint64_t seed = 1;
  // Output widths of the VAE's up blocks, in order (each a multiple of the group count).
  std::vector<int64_t> vaeWidths = {64, 64, 32, 32};
};

// Creates `folder` (and its parents) and writes the model into it, replacing files of the same names.
void writeDemoModel(const std::string& folder, const DemoModelSpec& spec);

// Only the tokenizer folder ("tokenizer.json" and "tokenizer_config.json").
void writeDemoTokenizer(const std::string& folder);

}  // namespace ernie::demo
