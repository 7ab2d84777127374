#pragma once
// Tiny Parakeet models with random weights for the tests, written in the public checkpoint layout
// (a .nemo archive: YAML configuration, PyTorch state dictionary, SentencePiece tokenizer) through
// the project's own writers, and converted into model folders by the converter.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ParakeetASR/ParakeetBundle.h"
#include "Tensor/Array.h"

namespace testparakeet {

struct TinySizes {
  int64_t melBins = 16;
  int64_t dModel = 32;
  int64_t layers = 2;
  int64_t heads = 4;
  int64_t ffExpansion = 2;
  int64_t convKernel = 5;
  int64_t subsamplingChannels = 8;
  int64_t vocab = 40;  // pieces, three language tags among them
  int64_t predHidden = 24;
  int64_t predLayers = 2;
  int64_t jointHidden = 20;
  uint64_t seed = 7;
};

// The parts of a public checkpoint.
struct PublicCheckpoint {
  std::string yaml;
  std::vector<std::pair<std::string, tensor::Array>> stateDict;  // PyTorch names and layouts
  std::vector<std::string> pieces;                               // the tokenizer's pieces by id
  std::string tokenizerModel;                                    // the SentencePiece model file
  const tensor::Array& tensor(const std::string& name) const;
};

PublicCheckpoint publicCheckpoint(const TinySizes& sizes = {});
// A SentencePiece model file of the pieces.
std::string sentencePieceModel(const std::vector<std::string>& pieces);
void writeNemo(const std::filesystem::path& file, const PublicCheckpoint& checkpoint);
// A .nemo written and converted into a model folder.
void writeConvertedModel(const std::filesystem::path& folder, const TinySizes& sizes = {});

}  // namespace testparakeet
