#pragma once
// The talker: a pre-norm decoder-only transformer (grouped-query attention with normalised queries
// and keys, one-dimensional rotary embedding, gated MLP) that reads text and codec embeddings and
// predicts the first codebook's code of every frame.

#include <memory>
#include <vector>

#include "MLXCommon/KVCache.h"
#include "MLXCommon/QuantizedLayers.h"
#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/LinearStack.h"

namespace qwen3tts {

class TalkerAttention : public tensor::nn::Module {
 public:
  explicit TalkerAttention(const TalkerConfig& config);
  // x + attention over norm(x), x [B, L, hidden]; offset an int32 scalar array (position of the
  // first row); the cache layer receives this call's keys and values in place.
  tensor::Array operator()(const tensor::Array& x, const tensor::nn::RMSNorm& norm, const tensor::Array& offset,
                           const tensor::Array& attentionMask, mlxcommon::LayerKVCache& cache) const;

  int64_t numHeads, numKVHeads, headDim;
  float scale;
  float ropeTheta;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<tensor::nn::RMSNorm> qNorm, kNorm;
  tensor::nn::LinearStack qkvProj{{&qProj, &kProj, &vProj}};  // the three projections of one input
};

class TalkerDecoderLayer : public tensor::nn::Module {
 public:
  explicit TalkerDecoderLayer(const TalkerConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& offset, const tensor::Array& attentionMask,
                           mlxcommon::LayerKVCache& cache) const;

  std::shared_ptr<TalkerAttention> selfAttn;
  std::shared_ptr<mlxcommon::QuantizedMLP> mlp;
  std::shared_ptr<tensor::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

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

  // One pass over L positions. An empty cache is filled with one layer cache per layer (a prefill);
  // otherwise the positions are appended after the cached ones. Without an explicit mask, position
  // i sees every cached position and the new ones up to itself.
  Output operator()(const tensor::Array& inputsEmbeds, const tensor::Array& offset, const tensor::Array& attentionMask,
                    mlxcommon::KVCache& cache) const;

  TalkerConfig config;
  std::shared_ptr<tensor::nn::Embedding> codecEmbedding, textEmbedding;
  std::shared_ptr<TextProjectionMLP> textProjection;
  std::vector<std::shared_ptr<TalkerDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<tensor::nn::Linear> codecHead;
};

// An int32 scalar array holding a position.
tensor::Array positionArray(int64_t position);

// What the talker's and the code predictor's attention do to each head's queries and keys before
// attending: their own RMS norms, then the rotary embedding over the whole head (positions from
// the caller's offset).
tensor::fast::HeadTransform headTransform(const tensor::nn::RMSNorm& qNorm, const tensor::nn::RMSNorm& kNorm,
                                          int64_t headDim, float ropeTheta);

}  // namespace qwen3tts
