#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Flux2Core/Configuration/Flux2TransformerConfig.h"
#include "Flux2Core/Configuration/MemoryOptimizationConfig.h"
#include "Flux2Core/Transformer/Flux2RoPE.h"
#include "Flux2Core/Transformer/Flux2SingleTransformerBlock.h"
#include "Flux2Core/Transformer/Flux2TransformerBlock.h"
#include "Flux2Core/Transformer/Modulation.h"
#include "Flux2Core/Transformer/TimestepEmbeddings.h"
#include "Flux2Core/Transformer/TransformerKVCache.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace flux2 {

struct LoRATargetBlocks;

// The FLUX.2 denoising transformer: double-stream blocks over separate image and text streams,
// then single-stream blocks over the joint sequence (text first); predicts the velocity of every
// image token. Member names are the checkpoint's key segments.
class Flux2Transformer2DModel : public tensor::nn::Module {
 public:
  Flux2Transformer2DModel(const Flux2TransformerConfig& config, const MemoryOptimizationConfig& memoryOptimization);
  std::string typeName() const override { return "Flux2Transformer2DModel"; }

  // hiddenStates [B, S_img, inChannels], encoderHiddenStates [B, S_txt, jointAttentionDim],
  // timestep [B] in [0, 1] (scaled by 1000 here), guidance [B] or null, ids [S, 4] int32.
  // Returns [B, S_img, outChannels].
  virtual tensor::Array operator()(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                                   const tensor::Array& timestep, const tensor::Array& guidance,
                                   const tensor::Array& imgIds, const tensor::Array& txtIds);
  // The same pass with the ids of a plain height × width token grid after the text.
  tensor::Array forward(const tensor::Array& latents, const tensor::Array& encoderHiddenStates,
                        const tensor::Array& timestep, const tensor::Array& guidance, int64_t height, int64_t width);
  // One pass over text, reference and output tokens; returns the output tokens' velocity and
  // every block's reference keys and values.
  virtual std::pair<tensor::Array, TransformerKVCache> forwardKVExtract(
      const tensor::Array& hiddenStates, const tensor::Array& referenceHiddenStates,
      const tensor::Array& encoderHiddenStates, const tensor::Array& timestep, const tensor::Array& guidance,
      const tensor::Array& imgIds, const tensor::Array& txtIds, const tensor::Array& refIds);
  // A pass over text and output tokens that attends to the cached reference keys and values.
  // Throws Flux2Error when the cache lacks a block.
  virtual tensor::Array forwardKVCached(const tensor::Array& hiddenStates, const tensor::Array& encoderHiddenStates,
                                        const tensor::Array& timestep, const tensor::Array& guidance,
                                        const tensor::Array& imgIds, const tensor::Array& txtIds,
                                        const TransformerKVCache& kvCache);

  // ---- LoRA training (Flux2Core/Training/Model/Flux2TransformerLoRA.cpp)
  // Replaces the targeted linear layers with LoRAInjectedLinear wrappers of that rank and alpha.
  void applyLoRA(int64_t rank, std::optional<float> alpha, const LoRATargetBlocks& targetBlocks);
  // Makes loraA and loraB of every wrapper trainable (freezes nothing).
  void unfreezeLoRAParameters();
  // Elements of every tensor getLoRAParameters returns.
  int64_t loraParameterCount() const;
  // The attention wrappers' scale (the feed-forward wrappers keep theirs); restore sets
  // alpha / rank back.
  void setAllLoRAScales(float scale);
  void disableLoRA() { setAllLoRAScales(0.0f); }
  void restoreLoRAScales();
  // Every wrapper's matrices under the adapter file's keys: "<layer>.lora_A.weight" = loraAᵀ
  // [rank, in] and "<layer>.lora_B.weight" = loraBᵀ [out, rank], lazy views in the layer's dtype.
  std::map<std::string, tensor::Array> getLoRAParameters() const;

  const Flux2TransformerConfig config;
  MemoryOptimizationConfig memoryOptimization;
  // Set by training: each block runs checkpointed (its forward pass is recomputed when gradients are
  // taken, so only block inputs are kept) and the per-block evaluations are skipped.
  bool gradientCheckpointing = false;

  std::shared_ptr<tensor::nn::Linear> xEmbedder;
  std::shared_ptr<tensor::nn::Linear> contextEmbedder;
  std::shared_ptr<Flux2TimestepGuidanceEmbeddings> timeGuidanceEmbed;
  std::shared_ptr<Flux2RoPE> posEmbed;
  std::shared_ptr<Flux2Modulation> doubleStreamModulationImg;
  std::shared_ptr<Flux2Modulation> doubleStreamModulationTxt;
  std::shared_ptr<Flux2Modulation> singleStreamModulation;
  std::vector<std::shared_ptr<Flux2TransformerBlock>> transformerBlocks;
  std::vector<std::shared_ptr<Flux2SingleTransformerBlock>> singleTransformerBlocks;
  std::shared_ptr<AdaLayerNormContinuous> normOut;
  std::shared_ptr<tensor::nn::Linear> projOut;

 private:
  struct Conditioning {
    tensor::Array temb;
    std::vector<ModulationParams> imgMod, txtMod, singleMod;
  };
  // The time (and guidance) embedding and the modulations, in the dtype of the token streams, so
  // that bf16 streams are not promoted to float32 where the modulation meets them.
  Conditioning condition(const tensor::Array& timestep, const tensor::Array& guidance, tensor::Dtype dtype) const;
  // Evaluates after block index `index` when the cadence says so.
  void evalAfterBlock(int64_t index, const std::vector<tensor::Array>& arrays, bool clear, const char* label) const;
  void evalBetweenPhases(const std::vector<tensor::Array>& arrays, bool clear) const;
  tensor::Array output(const tensor::Array& joint, int64_t skip, const tensor::Array& temb) const;
  Flux2TransformerBlock::Output checkpointedBlock(const Flux2TransformerBlock& block, const tensor::Array& img,
                                                  const tensor::Array& txt, const Conditioning& c,
                                                  const RotaryTables& rope) const;
  tensor::Array checkpointedSingleBlock(const Flux2SingleTransformerBlock& block, const tensor::Array& x,
                                        const Conditioning& c, const RotaryTables& rope) const;
};

}  // namespace flux2
