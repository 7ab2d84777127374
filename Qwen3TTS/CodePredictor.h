#pragma once
// The code predictor: a small decoder-only transformer that completes a codec frame. From the
// talker's hidden state and the embedding of the frame's codebook-0 code it predicts codebooks 1 to
// 15 one after the other, each code fed back as the next input.

#include <memory>
#include <vector>

#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Qwen3TTS/Talker.h"
#include "Tensor/NN/DecoderBlock.h"
#include "Tensor/NN/KVCache.h"
#include "Tensor/NN/Layers.h"

namespace qwen3tts {

// The talker's layer at the code predictor's sizes; rotary positions continue after the cached ones.
using CodePredictorAttention = tensor::nn::DecoderAttention;
using CodePredictorDecoderLayer = tensor::nn::DecoderBlock;

class CodePredictorModel : public tensor::nn::Module {
 public:
  explicit CodePredictorModel(const CodePredictorConfig& config);

  // inputsEmbeds [B, L, embeddingDim]; head groupIndex (0 … G−2) over every position. An empty
  // cache is filled (one layer cache per layer).
  tensor::Array operator()(const tensor::Array& inputsEmbeds, int64_t groupIndex,
                           std::vector<tensor::nn::KVCache>& cache) const;
  // inputsEmbeds through the input projection and the layers, before the final norm: [B, L,
  // hiddenSize]. An empty cache is filled.
  tensor::Array hidden(const tensor::Array& inputsEmbeds, std::vector<tensor::nn::KVCache>& cache) const;
  // [B, 2, E] → the logits of every head for position 1 ([B, 1, V] each), no code fed back.
  std::vector<tensor::Array> predictAllGroupsParallel(const tensor::Array& inputsEmbeds) const;
  // One frame: codes of codebooks 1 … G−1 as int32 [G−1]. gumbels [G−1, V] is the sampling noise
  // (row g for codebook g+1); greedy takes the arg-max and ignores temperature, noise and topK.
  tensor::Array predictFrame(const tensor::Array& inputsEmbeds, const tensor::Array& temperature,
                             const tensor::Array& gumbels, int64_t topK, bool greedy) const;
  tensor::Array embedCodecGroup(const tensor::Array& codes, int64_t groupIndex) const;
  // G−1 codes of one frame → [1, 1, E], the sum of their embeddings.
  tensor::Array batchEmbedAllGroups(const std::vector<int32_t>& codes) const;
  // [B, G−1] codes → [B, 1, E].
  tensor::Array batchEmbedAllGroupsBatch(const tensor::Array& codes) const;

  CodePredictorConfig config;
  std::vector<std::shared_ptr<tensor::nn::Embedding>> codecEmbeddings;
  std::vector<std::shared_ptr<CodePredictorDecoderLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::vector<std::shared_ptr<tensor::nn::Linear>> lmHeads;
  std::shared_ptr<tensor::nn::Linear> smallToMtpProjection;  // null when embeddingDim == hiddenSize

 private:
  // x [B, L, hiddenSize] through the layers; without an explicit mask, the causal rule.
  tensor::Array layersOver(const tensor::Array& x, std::vector<tensor::nn::KVCache>& cache,
                           const tensor::Array& attentionMask) const;
};

// The code of one group: arg-max (greedy) or Gumbel-max over the temperature-scaled, top-k-cut
// logits; int32 scalar.
tensor::Array sampleFrameToken(const tensor::Array& logits, const tensor::Array& temperature,
                               const tensor::Array& gumbel, int64_t topK, bool greedy);

}  // namespace qwen3tts
