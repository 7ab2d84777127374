#pragma once
// The talker: a pre-norm decoder-only transformer (grouped-query attention with normalised queries
// and keys, one-dimensional rotary embedding, gated MLP) that reads text and codec embeddings and
// predicts the first codebook's code of every frame.

#include <memory>
#include <vector>

#include "MLXCommon/QuantizedLayers.h"
#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Tensor/NN/DecoderBlock.h"
#include "Tensor/NN/KVCache.h"
#include "Tensor/NN/Layers.h"

namespace qwen3tts {

// The talker's and the code predictor's layers are the decoder block (under the members' names).
using TalkerAttention = tensor::nn::DecoderAttention;
using TalkerDecoderLayer = tensor::nn::DecoderBlock;

class TextProjectionMLP : public tensor::nn::Module {
 public:
  TextProjectionMLP(int64_t textHiddenSize, int64_t hiddenSize, int64_t groupSize, int64_t bits);
  tensor::Array operator()(const tensor::Array& x) const;  // fc2(SiLU(fc1(x)))

  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
};

class TalkerModel : public tensor::nn::Module {
 public:
  struct Output {
    tensor::Array logits;  // [B, L, codecVocabSize]
    tensor::Array hidden;  // [B, L, hiddenSize], after the final norm
  };

  explicit TalkerModel(const TalkerConfig& config);

  tensor::Array embedText(const tensor::Array& ids) const;   // ids → [..., hiddenSize]
  tensor::Array embedCodec(const tensor::Array& ids) const;  // ids → [..., hiddenSize]
  std::shared_ptr<tensor::nn::Embedding> getInputEmbeddings() const { return codecEmbedding; }

  // One pass over L positions, offset an int32 scalar array (position of the first row). An empty
  // cache is filled with one layer cache per layer (a prefill); otherwise the positions are
  // appended after the cached ones. Without an explicit mask, position i sees every cached
  // position and the new ones up to itself.
  Output operator()(const tensor::Array& inputsEmbeds, const tensor::Array& offset, const tensor::Array& attentionMask,
                    std::vector<tensor::nn::KVCache>& cache) const;

  TalkerConfig config;
  std::shared_ptr<tensor::nn::Embedding> codecEmbedding, textEmbedding;
  std::shared_ptr<TextProjectionMLP> textProjection;
  std::vector<std::shared_ptr<TalkerDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<tensor::nn::Linear> codecHead;
};

// An int32 scalar array holding a position.
tensor::Array positionArray(int64_t position);

// A layer of the talker or the code predictor: the rotary embedding over the whole head, the
// projections packed placeholders when bits ≥ 1.
std::shared_ptr<TalkerDecoderLayer> speechDecoderLayer(const tensor::nn::DecoderBlockSpec& spec, float ropeTheta,
                                                       int64_t groupSize, int64_t bits);
// The layers' mask: the causal rule unless an explicit additive mask is given.
tensor::fast::AttentionMask speechMask(const tensor::Array& attentionMask);

}  // namespace qwen3tts
