/*
 * Declares the block that updates image and text side by side, and a stack that chains such
 * blocks. A block can run plainly, run while handing out a cache entry for reference tokens, or
 * run against such an entry; all three share one private routine. The caller supplies ready-made
 * modulation lists to a block, whereas the stack takes modulation modules and calls them itself.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Flux2Core/Transformer/FeedForward.h"
#include "Flux2Core/Transformer/Flux2Attention.h"
#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Flux2Core/Transformer/Modulation.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

// Double-stream block: separate norms, projections and feed-forwards for image and text, joint
// attention. Modulation entry 0 conditions the attention half, entry 1 the feed-forward half.
class Flux2TransformerBlock : public tensor::nn::Module {
 public:
  // Text stream first.
  struct Output {
    // Both fields have the same type, so positional initialization in the wrong order compiles;
    // reading them by name avoids mixing up the streams.
    tensor::Array txt;
    tensor::Array img;
  };
  struct ExtractionOutput {
    tensor::Array txt;
    tensor::Array img;
    // Made by this block's attention during the pass; it is meant to be handed back to the block
    // at the same position in callWithKVCached.
    LayerKVCacheEntry cache;
  };
  using ModList = std::optional<std::vector<ModulationParams>>;

  // mlpRatio times dim, truncated to an integer, becomes the hidden width of both feed-forwards.
  Flux2TransformerBlock(int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio);
  std::string typeName() const override { return "Flux2TransformerBlock"; }

  // temb is accepted but not read: the conditioning arrives through the modulation lists.
  virtual Output operator()(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                            const tensor::Array& temb, const std::optional<RotaryTables>& rotaryEmb,
                            const ModList& imgModParams, const ModList& txtModParams) const;
  // hiddenStates carries the reference tokens as well as the output tokens, with the reference
  // tokens first, and referenceTokenCount says how many there are. The returned image stream still
  // contains them.
  virtual ExtractionOutput callWithKVExtraction(const tensor::Array& hiddenStates,
                                                const tensor::Array& encoderHiddenStates, const tensor::Array& temb,
                                                const RotaryTables& rotaryEmb, const ModList& imgModParams,
                                                const ModList& txtModParams, int64_t referenceTokenCount) const;
  // Here hiddenStates holds the output tokens without the reference tokens, whose influence comes
  // from cachedKV. Unlike the plain call, this one and the extraction require rotary tables.
  virtual Output callWithKVCached(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                                  const tensor::Array& temb, const RotaryTables& rotaryEmb, const ModList& imgModParams,
                                  const ModList& txtModParams, const LayerKVCacheEntry& cachedKV) const;

  // Const members fix the dimensions at construction and also rule out assigning one block to
  // another.
  const int64_t dim;
  const int64_t numHeads;
  const int64_t headDim;
  // The 1 norms precede attention and the 2 norms precede the feed-forward; the Context pair
  // serves the text stream.
  std::shared_ptr<tensor::nn::LayerNorm> norm1, norm2, norm1Context, norm2Context;
  std::shared_ptr<Flux2Attention> attn;
  std::shared_ptr<Flux2FeedForward> ff;
  std::shared_ptr<Flux2FeedForward> ffContext;

 private:
  // Its definition sits in the .cpp file, so it can be instantiated only there; a new attention
  // variant needs its entry point in that file.
  template <typename Attend>
  Output run(const tensor::Array& image, const tensor::Array& text, const ModList& imgMod, const ModList& txtMod,
             Attend&& attend) const;
};

// A stack of double-stream blocks that computes the modulation sets itself.
class Flux2TransformerBlocks : public tensor::nn::Module {
 public:
  Flux2TransformerBlocks(int64_t numBlocks, int64_t dim, int64_t numHeads, int64_t headDim, float mlpRatio);
  std::string typeName() const override { return "Flux2TransformerBlocks"; }
  // Returns (text, image).
  Flux2TransformerBlock::Output operator()(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                                           const tensor::Array& temb, const std::optional<RotaryTables>& rotaryEmb,
                                           const std::shared_ptr<Flux2Modulation>& imgModulation,
                                           const std::shared_ptr<Flux2Modulation>& txtModulation) const;

  // Run in vector order. With no blocks the stack returns its two inputs unchanged.
  std::vector<std::shared_ptr<Flux2TransformerBlock>> blocks;
};

}  // namespace flux2
