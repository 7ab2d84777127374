#pragma once
// A tiny Whisper checkpoint (2 + 2 layers, width 64, 80 mel bins, 58 tokens; other sizes on
// request) with random weights in the public layout (model.safetensors, config.json,
// generation_config.json, tokenizer.json, tokenizer_config.json), and its conversion into a model
// folder.
#include <filesystem>
#include <map>
#include <string>

#include "Tensor/Array.h"

namespace testwhisper {

// Token ids of the tiny vocabulary: 0-49 text pieces, then the special tokens.
inline constexpr int64_t kEnd = 50, kStart = 51, kEnglish = 52, kGerman = 53, kTranslate = 54, kTranscribe = 55,
                         kNoTimestamps = 56, kVocab = 58;

struct TinyCheckpoint {
  std::map<std::string, tensor::Array> weights;  // public names and layouts
  std::string config, generationConfig, tokenizer;
};

// The widths and depths; a checkpoint of other sizes keeps the vocabulary and the layout.
struct TinySizes {
  int64_t width = 64, ffn = 128, encoderLayers = 2, decoderLayers = 2;
};

// `positionScale` sets the decoder's position embeddings against its token embeddings (0.5):
// small, the random decoder mostly repeats its input token; large, its choices follow the position.
TinyCheckpoint tinyCheckpoint(uint64_t seed = 11, float positionScale = 0.2f, const TinySizes& sizes = {});
void writeCheckpoint(const std::filesystem::path& folder, const TinyCheckpoint& checkpoint);
// A checkpoint written and converted into `folder`.
void writeConvertedModel(const std::filesystem::path& folder, uint64_t seed = 11, float positionScale = 0.2f);
// Rewrites the converted decoder's description for a cache of `positions` token positions (fewer
// decoding steps per window in tests).
void setDecoderCacheLength(const std::filesystem::path& folder, int64_t positions);

}  // namespace testwhisper
