#pragma once
// Tiny Parakeet model folders with random weights for the tests, written straight in the
// runtime's format through the bundle writer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "ParakeetASR/ParakeetBundle.h"

namespace testparakeet {

struct TinySizes {
  int64_t melBins = 16;
  int64_t dModel = 32;
  int64_t layers = 2;
  int64_t heads = 4;
  int64_t convKernel = 5;
  int64_t subsamplingChannels = 8;
  int64_t vocab = 40;  // pieces, the language tags among them
  int64_t predHidden = 24;
  int64_t predLayers = 2;
  int64_t jointHidden = 20;
  int64_t maxFrames = 3000;
  uint64_t seed = 7;
};

// Sizes, configuration and vocabulary of a tiny model (weights empty).
parakeet::ParakeetBundleContents tinyContents(const TinySizes& sizes = {});
// The same with random weights in the runtime's names and layouts.
parakeet::ParakeetBundleContents randomContents(const TinySizes& sizes = {});
// Writes a random tiny model folder.
void writeTinyModel(const std::filesystem::path& folder, const TinySizes& sizes = {});

}  // namespace testparakeet
