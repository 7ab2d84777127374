#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Flux2Core/Transformer/TransformerKVCache.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Attention and SwiGLU MLP of the single-stream blocks from one fused input projection whose
// columns are [queries | keys | values | MLP gate | MLP up], merged by one output projection.
class Flux2ParallelSelfAttention : public tensor::nn::Module {
 public:
  struct ExtractionOutput {
    tensor::Array output;
    LayerKVCacheEntry cache;
  };

  Flux2ParallelSelfAttention(int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio);
  std::string typeName() const override { return "Flux2ParallelSelfAttention"; }

  virtual tensor::Array operator()(const tensor::Array& hiddenStates,
                                   const std::optional<RotaryTables>& rotaryEmb) const;
  // Joint sequence [text, reference, output]; reference rows see only text and reference columns.
  virtual ExtractionOutput callWithKVExtraction(const tensor::Array& hiddenStates,
                                                const std::optional<RotaryTables>& rotaryEmb, int64_t textLen,
                                                int64_t referenceTokenCount) const;
  // Joint sequence [text, output]; the cached reference keys and values sit between them.
  virtual tensor::Array callWithKVCached(const tensor::Array& hiddenStates,
                                         const std::optional<RotaryTables>& rotaryEmb,
                                         const LayerKVCacheEntry& cachedKV, int64_t textLen) const;
  static tensor::Array buildSingleStreamKVExtractionMask(int64_t textLen, int64_t refLen, int64_t outputLen,
                                                         int64_t totalSeq);

  const int64_t dim;
  const int64_t numHeads;
  const int64_t headDim;
  const int64_t innerDim;
  const int64_t mlpHiddenDim;
  std::shared_ptr<tensor::nn::Linear> toQkvMlp;
  std::shared_ptr<tensor::nn::RMSNorm> normQ, normK;
  std::shared_ptr<tensor::nn::Linear> toOut;

 private:
  struct Parts {
    tensor::Array q, k, v, gate, up;
  };
  Parts prepare(const tensor::Array& hiddenStates, const std::optional<RotaryTables>& rotaryEmb) const;
  tensor::Array finish(const tensor::Array& attended, const Parts& parts) const;
};

// The same layer with separate projections; equal to the fused layer when its weights are the
// row blocks of the fused weights.
class Flux2ParallelSelfAttentionSplit : public tensor::nn::Module {
 public:
  Flux2ParallelSelfAttentionSplit(int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio);
  std::string typeName() const override { return "Flux2ParallelSelfAttentionSplit"; }
  virtual tensor::Array operator()(const tensor::Array& hiddenStates,
                                   const std::optional<RotaryTables>& rotaryEmb) const;

  const int64_t dim;
  const int64_t numHeads;
  const int64_t headDim;
  const int64_t innerDim;
  const int64_t mlpHiddenDim;
  std::shared_ptr<tensor::nn::Linear> toQ, toK, toV;
  std::shared_ptr<tensor::nn::Linear> mlpGate, mlpUp;
  std::shared_ptr<tensor::nn::RMSNorm> normQ, normK;
  std::shared_ptr<tensor::nn::Linear> toAttnOut;
  std::shared_ptr<tensor::nn::Linear> mlpDown;
};

}  // namespace flux2
