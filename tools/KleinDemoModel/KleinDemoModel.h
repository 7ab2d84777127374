#pragma once
// Writes a complete FLUX.2 klein 4B models folder with random weights at a chosen (small) size,
// laid out as the model store finds and the downloads leave it:
//   black-forest-labs/FLUX.2-klein-4B-klein4b-bf16/   transformer, Diffusers layout, bf16
//   black-forest-labs/FLUX.2-klein-4B-klein4b-8bit/   the same weights as qint8 (._data/._scale)
//   black-forest-labs/FLUX.2-klein-4B-vae/            the standard VAE
//   black-forest-labs/FLUX.2-small-decoder/           the small-decoder VAE
//   lmstudio-community/Qwen3-4B-MLX-8bit/             the Qwen3 text encoder, 8-bit, with its tokenizer
// Every size is in the files' configurations, so the engine reads the same sizes back.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tensor/Array.h"

namespace flux2::demo {

struct KleinDemoModelSpec {
  // Transformer: heads of headDim; the rotary axes must add up to headDim.
  int64_t heads = 4;  // width 64: every projection holds whole quantization groups
  int64_t headDim = 16;
  std::vector<int64_t> ropeAxes = {4, 4, 4, 4};
  int64_t doubleBlocks = 2;
  int64_t singleBlocks = 2;
  // Qwen3: the klein embeddings read hidden layers 9, 18 and 27, so 28 layers at least; the
  // transformer's text width is three times the hidden width.
  int64_t textHidden = 64;
  int64_t textLayers = 28;
  int64_t textHeads = 4;
  int64_t textKVHeads = 2;
  int64_t textHeadDim = 16;
  int64_t textIntermediate = 128;
  int64_t vocabSize = 151936;  // the Qwen3 vocabulary, chat markers included
  int textBits = 8;            // 0: bf16 text encoder
  // VAE: four stages (three downsamplings, 8 pixels per latent pixel).
  std::vector<int64_t> vaeChannels = {16, 32, 32, 32};
  std::vector<int64_t> smallDecoderChannels = {16, 16, 32, 32};
  int64_t vaeGroups = 8;
  int64_t vaeLayersPerBlock = 1;
  // A folder with the real Qwen3 tokenizer.json and tokenizer_config.json; else a byte-level one.
  std::optional<std::filesystem::path> tokenizerFolder;
  uint64_t seed = 1;
  // Above 0, weights go into numbered shards of about this many bytes with an index, each shard
  // evaluated and written before the next is drawn (how the released widths fit in memory).
  int64_t shardBytes = 0;
  // Parts to write, and whether the transformer's weights are handed back (held in memory).
  bool write8bit = true;
  bool writeStandardVAE = true;
  bool keepTransformerWeights = true;

  // The released klein 4B widths (5 + 20 blocks of 24 heads of 128, Qwen3 4B, the VAEs' own).
  static KleinDemoModelSpec released();
};

// Where each part went, and the transformer's weights under its module paths (what a correct
// load puts into the network).
struct KleinDemoModel {
  std::filesystem::path transformerBf16;
  std::filesystem::path transformer8bit;
  std::filesystem::path vaeStandard;
  std::filesystem::path vaeSmallDecoder;
  std::filesystem::path textEncoder;
  bool realTokenizer = false;
  std::map<std::string, tensor::Array> transformerWeights;
};

// Creates the folders under `modelsDir` and writes the model, replacing files of the same names.
KleinDemoModel writeKleinDemoModel(const std::filesystem::path& modelsDir, const KleinDemoModelSpec& spec = {});

// The parts alone, into the given folders.
std::map<std::string, tensor::Array> writeTransformer(const std::filesystem::path& folder,
                                                      const KleinDemoModelSpec& spec, bool qint8);
void writeVAE(const std::filesystem::path& folder, const KleinDemoModelSpec& spec, bool smallDecoder);
// Returns whether the real tokenizer files were used.
bool writeTextEncoder(const std::filesystem::path& folder, const KleinDemoModelSpec& spec);

// The Diffusers checkpoint name of a transformer or VAE module path.
std::string diffusersTransformerKey(const std::string& modulePath);
std::string diffusersVAEKey(const std::string& modulePath);

}  // namespace flux2::demo
