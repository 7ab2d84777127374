#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/Transformer/Flux2ParallelSelfAttention.h"
#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Flux2Core/Transformer/Modulation.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Single-stream block: pre-norm, shift and scale, parallel attention and MLP, gate, residual.
// Only modulation entry 0 is used.
class Flux2SingleTransformerBlock : public tensor::nn::Module {
 public:
  using ModList = std::optional<std::vector<ModulationParams>>;
  struct ExtractionOutput {
    tensor::Array output;
    LayerKVCacheEntry cache;
  };

  Flux2SingleTransformerBlock(int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio);
  std::string typeName() const override { return "Flux2SingleTransformerBlock"; }

  // With encoderHiddenStates the joint sequence is [text, hiddenStates] and only the image rows
  // are updated and returned; without it the whole input is updated. temb is not read.
  virtual tensor::Array operator()(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                                   const tensor::Array& temb, const std::optional<RotaryTables>& rotaryEmb,
                                   const ModList& modParams) const;
  virtual ExtractionOutput callWithKVExtraction(const tensor::Array& hiddenStates, const tensor::Array& temb,
                                                const std::optional<RotaryTables>& rotaryEmb, const ModList& modParams,
                                                int64_t textLen, int64_t referenceTokenCount) const;
  virtual tensor::Array callWithKVCached(const tensor::Array& hiddenStates, const tensor::Array& temb,
                                         const std::optional<RotaryTables>& rotaryEmb, const ModList& modParams,
                                         const LayerKVCacheEntry& cachedKV, int64_t textLen) const;

  const int64_t dim;
  const int64_t numHeads;
  const int64_t headDim;
  std::shared_ptr<tensor::nn::LayerNorm> norm;
  std::shared_ptr<Flux2ParallelSelfAttention> attn;

  // Steps shared with the stack containers: norm and modulation, then the gate.
  tensor::Array normalized(const tensor::Array& x, const ModList& modParams) const;
  static tensor::Array gated(const tensor::Array& a, const ModList& modParams);
};

// A stack of single-stream blocks over a fixed text stream; only the image stream is updated.
class Flux2SingleTransformerBlocks : public tensor::nn::Module {
 public:
  Flux2SingleTransformerBlocks(int64_t numBlocks, int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio);
  std::string typeName() const override { return "Flux2SingleTransformerBlocks"; }
  tensor::Array operator()(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                           const tensor::Array& temb, const std::optional<RotaryTables>& rotaryEmb,
                           const std::shared_ptr<Flux2Modulation>& modulation) const;

  std::vector<std::shared_ptr<Flux2SingleTransformerBlock>> blocks;
};

// A single-stream block with split projections that computes its own rotary tables.
class Flux2SingleTransformerBlockWithRoPE : public tensor::nn::Module {
 public:
  Flux2SingleTransformerBlockWithRoPE(int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio,
                                      std::vector<int64_t> ropeAxesDims, float ropeTheta);
  std::string typeName() const override { return "Flux2SingleTransformerBlockWithRoPE"; }
  // positionIds cover the joint sequence [text, image]; returns the image stream.
  tensor::Array operator()(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                           const tensor::Array& temb, const tensor::Array& positionIds,
                           const Flux2SingleTransformerBlock::ModList& modParams) const;

  const int64_t dim;
  const int64_t numHeads;
  const int64_t headDim;
  std::shared_ptr<tensor::nn::LayerNorm> norm;
  std::shared_ptr<Flux2ParallelSelfAttentionSplit> attn;
  std::shared_ptr<Flux2RoPE> rope;
};

}  // namespace flux2
