#pragma once
// The Whisper text decoder as a single step over an external key/value cache: token and position
// embeddings, pre-norm layers of self-attention over the cache and the new position's own key and
// value (in place of the cache's column under the update mask), cross-attention over the encoder's
// ready-made keys and values, and the feed-forward; logits through the tied token embedding. The
// caches and the cross keys and values are read where they lie, in float16, at every step.
#include <memory>
#include <vector>

#include "Tensor/NN/Layers.h"
#include "Tensor/NN/LinearStack.h"
#include "Tensor/NN/Module.h"
#include "WhisperASR/Networks/WhisperLayers.h"
#include "WhisperASR/Networks/WhisperSizes.h"

namespace whisper {

class WhisperDecoderLayer : public tensor::nn::Module {
 public:
  WhisperDecoderLayer(int64_t d, int64_t heads, int64_t ffn);
  std::string typeName() const override { return "WhisperDecoderLayer"; }
  std::shared_ptr<WhisperAttention> self_attn, encoder_attn;
  std::shared_ptr<tensor::nn::LayerNorm> self_attn_layer_norm, encoder_attn_layer_norm, final_layer_norm;
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
};

class WhisperDecoder : public tensor::nn::Module {
 public:
  explicit WhisperDecoder(const WhisperSizes& sizes);
  std::string typeName() const override { return "WhisperDecoder"; }
  void load(const tensor::nn::Parameters& weights, tensor::Dtype dtype);

  struct StepInput {
    int32_t token;
    int32_t position;
    tensor::Array keyCache, valueCache;  // [1, D, 1, L]
    tensor::Array updateMask;            // [1, L]: 1 at the position written by this step
    tensor::Array paddingMask;           // [1, L]: 0 where this step may attend, -10000 elsewhere
    tensor::Array crossKeysAndValues;    // [1, 2 × layers, frames, d]
  };
  struct StepOutput {
    tensor::Array logits;                    // [1, 1, vocab]
    tensor::Array keyUpdates, valueUpdates;  // [1, D, 1, 1]
  };
  StepOutput step(const StepInput& in) const;

  const WhisperSizes sizes;
  std::shared_ptr<tensor::nn::Embedding> embed_tokens, embed_positions;
  std::vector<std::shared_ptr<WhisperDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::LayerNorm> layer_norm;

 private:
  tensor::Dtype dtype_ = tensor::float32;
  // Each layer's query, key and value projections of one input as one product.
  std::vector<std::unique_ptr<tensor::nn::LinearStack>> selfProjections_;
};

}  // namespace whisper
