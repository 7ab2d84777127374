#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Flux2Core/Transformer/TransformerKVCache.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Joint attention of the double-stream blocks: separate projections for image and text tokens,
// one attention over the joint sequence (text first).
class Flux2Attention : public tensor::nn::Module {
 public:
  // Image output first, text output second.
  struct Output {
    tensor::Array img;
    tensor::Array txt;
  };
  struct ExtractionOutput {
    tensor::Array img;
    tensor::Array txt;
    LayerKVCacheEntry cache;
  };

  // contextDim: width of the text stream; none means dim.
  Flux2Attention(int64_t dim, int64_t numHeads, int64_t headDim, std::optional<int64_t> contextDim = std::nullopt);
  std::string typeName() const override { return "Flux2Attention"; }

  // rotaryEmb covers S_txt + S_img rows (text rows first); none means no rotation.
  virtual Output operator()(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                            const std::optional<RotaryTables>& rotaryEmb) const;
  // The first referenceTokenCount image tokens are reference tokens; their keys and values are
  // returned, and they attend only to text and reference tokens.
  virtual ExtractionOutput callWithKVExtraction(const tensor::Array& hiddenStates,
                                                const tensor::Array& encoderHiddenStates, const RotaryTables& rotaryEmb,
                                                int64_t referenceTokenCount) const;
  // hiddenStates holds the output tokens only; the cached reference keys and values sit between
  // the text and the output tokens.
  virtual Output callWithKVCached(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                                  const RotaryTables& rotaryEmb, const LayerKVCacheEntry& cachedKV) const;
  static tensor::Array buildKVExtractionMask(int64_t textLen, int64_t refLen, int64_t outputLen, int64_t totalSeq);

  const int64_t dim;
  const int64_t numHeads;
  const int64_t headDim;
  std::shared_ptr<tensor::nn::Linear> toQ, toK, toV;
  std::shared_ptr<tensor::nn::Linear> addQProj, addKProj, addVProj;
  std::shared_ptr<tensor::nn::RMSNorm> normQ, normK, normAddedQ, normAddedK;
  std::shared_ptr<tensor::nn::Linear> toOut;
  std::shared_ptr<tensor::nn::Linear> toAddOut;

 private:
  struct Heads {
    tensor::Array q, k, v, aq, ak, av;
  };
  // Projected, split into heads and QK-normalised; rotated when tables are given.
  Heads prepare(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                const std::optional<RotaryTables>& rotaryEmb, bool log) const;
  Output finish(const tensor::Array& attended, int64_t textLen, bool log) const;
};

}  // namespace flux2
