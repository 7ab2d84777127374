#pragma once

#include <memory>
#include <vector>

#include "FluxTextEncoders/Configuration/Qwen35Config.h"
#include "Tensor/NN/Layers.h"

namespace fluxtext {

// Patches stand in merge-block order throughout: blocks of m × m patches row by row, and inside a
// block its patches row by row, so m² consecutive patches make one merged feature.

class Qwen35PatchEmbed : public tensor::nn::Module {
 public:
  explicit Qwen35PatchEmbed(const Qwen35VisionConfig& config);
  // x [1, H, W, C] → [1, gh × gw, hiddenSize] in merge-block order; the frame is repeated in time.
  tensor::Array operator()(const tensor::Array& x, int64_t mergeSize) const;

  int64_t patchSize, temporalPatchSize, hiddenSize;
  std::shared_ptr<tensor::nn::Conv3d> proj;
};

class Qwen35VisionAttention : public tensor::nn::Module {
 public:
  Qwen35VisionAttention(int64_t hiddenSize, int64_t numHeads);
  // x [B, N, hidden]; rotary angles [N, headDim / 2] or null.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& rotaryPosEmb) const;

  int64_t numHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> qkv, proj;
};

class Qwen35VisionMLP : public tensor::nn::Module {
 public:
  Qwen35VisionMLP(int64_t hiddenSize, int64_t intermediateSize);
  tensor::Array operator()(const tensor::Array& x) const;  // fc2(gelu(fc1(x))), exact GELU

  std::shared_ptr<tensor::nn::Linear> linear_fc1, linear_fc2;
};

class Qwen35VisionBlock : public tensor::nn::Module {
 public:
  explicit Qwen35VisionBlock(const Qwen35VisionConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& rotaryPosEmb) const;

  std::shared_ptr<Qwen35VisionAttention> attn;
  std::shared_ptr<Qwen35VisionMLP> mlp;
  std::shared_ptr<tensor::nn::LayerNorm> norm1, norm2;
};

class Qwen35PatchMerger : public tensor::nn::Module {
 public:
  explicit Qwen35PatchMerger(const Qwen35VisionConfig& config);
  // [B, N, hidden] → [B, N / m², outHiddenSize]
  tensor::Array operator()(const tensor::Array& x) const;

  int64_t spatialMergeSize, mergedDim;
  std::shared_ptr<tensor::nn::LayerNorm> norm;
  std::shared_ptr<tensor::nn::Linear> linear_fc1, linear_fc2;
};

class Qwen35VisionEncoder : public tensor::nn::Module {
 public:
  explicit Qwen35VisionEncoder(const Qwen35VisionConfig& config);
  // image [1, H, W, 3], sides multiples of patchSize × spatialMergeSize → [1, tokens, outHiddenSize].
  tensor::Array operator()(const tensor::Array& image) const;
  int64_t numOutputTokens(int64_t imageHeight, int64_t imageWidth) const;

  // The learned table bilinearly resampled to the grid, in merge-block order: [gh × gw, hidden].
  tensor::Array interpolatePositionEmbeddings(int64_t gridH, int64_t gridW) const;
  // Row angles then column angles of each patch: [gh × gw, headDim / 2].
  tensor::Array compute2DRotaryEmb(int64_t gridH, int64_t gridW, int64_t mergeSize) const;

  Qwen35VisionConfig config;
  std::shared_ptr<Qwen35PatchEmbed> patch_embed;
  tensor::Array posEmbedStorage;  // [numPositionEmbeddings, hidden], zeros until loaded
  std::vector<std::shared_ptr<Qwen35VisionBlock>> blocks;
  std::shared_ptr<Qwen35PatchMerger> merger;
  int64_t rotaryDim;
};

}  // namespace fluxtext
