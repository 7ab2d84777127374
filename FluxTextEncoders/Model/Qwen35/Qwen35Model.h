#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FluxTextEncoders/Configuration/Qwen35Config.h"
#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35GatedDeltaNet.h"
#include "FluxTextEncoders/Model/Qwen35/Qwen35MRoPE.h"
#include "FluxTextEncoders/Model/RMSNorm.h"
#include "Tensor/NN/DecoderBlock.h"
#include "Tensor/NN/KVCache.h"

namespace fluxtext {

// Gated softmax attention of the full-attention layers: q_proj yields a query and a gate half per
// head; queries and keys are RMS-normed per head and partially rotated (Qwen35MRoPE); the
// attention output is multiplied by sigmoid(gate) before o_proj.
using Qwen35Attention = tensor::nn::DecoderAttention;
// down(silu(gate(x)) · up(x)) with the process's one compiled gate.
using Qwen35MLP = tensor::nn::DecoderMLP;

// One layer's generation state for one batch of sequences: a key/value cache for a full-attention
// layer, the delta state for a linear one, and the positions it has processed.
class Qwen35LayerCache {
 public:
  explicit Qwen35LayerCache(bool isLinear);
  // Positions held: the offset of a linear entry, the key/value cache's length otherwise.
  int64_t length() const;

  bool isLinear;
  std::optional<tensor::nn::KVCache> kvCache;
  Qwen35DeltaState deltaCache;
  int64_t offset = 0;
};

// A full-attention or a gated delta-net mixer, then the MLP, each behind an RMS norm and a
// residual. The norms return float32 for 16-bit input, so from the first layer on the residual
// stream and the activations are float32 whatever the checkpoint's precision: a bf16 stream
// drifts from what the checkpoints were checked against.
class Qwen35DecoderLayer : public tensor::nn::Module {
 public:
  Qwen35DecoderLayer(const Qwen35TextConfig& config, int64_t layerIndex);
  // positionIds may be null only for a linear layer; the delta state is read and replaced.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask, const tensor::Array& positionIds,
                           tensor::nn::KVCache* kvCache, Qwen35DeltaState& deltaState) const;

  bool isLinear;
  std::shared_ptr<Qwen35GatedDeltaNet> linear_attn;  // linear layers only
  std::shared_ptr<Qwen35Attention> self_attn;        // full-attention layers only
  std::shared_ptr<Qwen35MLP> mlp;
  std::shared_ptr<RMSNorm> input_layernorm, post_attention_layernorm;
};

class Qwen35LanguageModel : public tensor::nn::Module {
 public:
  explicit Qwen35LanguageModel(const Qwen35TextConfig& config);
  // The final-normed hidden states [B, L, hiddenSize]. inputEmbeddings [B, L, hiddenSize], when
  // given, stand for the embedded ids. Without position ids the text-only numbering from the
  // first full-attention entry's cached length. The model always builds its own causal mask, so
  // `mask` changes nothing. With a cache (one entry per layer) every entry moves on by L.
  tensor::Array operator()(const tensor::Array& inputIds, const tensor::Array& positionIds = tensor::Array(),
                           std::vector<Qwen35LayerCache>* cache = nullptr, const tensor::Array& mask = tensor::Array(),
                           const tensor::Array& inputEmbeddings = tensor::Array());

  Qwen35TextConfig config;
  std::shared_ptr<tensor::nn::Embedding> embed_tokens;
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;
  std::shared_ptr<RMSNorm> norm;
  TextEncoderMemoryConfig memoryConfig = TextEncoderMemoryConfig::disabled;
};

// The Qwen3.5 language model with its output head, as the vision-language model runs it.
class Qwen35ForConditionalGeneration : public tensor::nn::Module {
 public:
  explicit Qwen35ForConditionalGeneration(const Qwen35Config& config);

  // One fresh entry per layer, kinds as the configuration places them.
  std::vector<Qwen35LayerCache> createCache() const;
  // Logits [B, L, vocabulary] of every position.
  tensor::Array forward(const tensor::Array& inputIds, std::vector<Qwen35LayerCache>* cache = nullptr,
                        const tensor::Array& inputEmbeddings = tensor::Array());
  // Logits [vocabulary] of the last position of ids [1, L] (or of their embeddings): all a
  // generation step needs.
  tensor::Array nextTokenLogits(const tensor::Array& inputIds, std::vector<Qwen35LayerCache>* cache,
                                const tensor::Array& inputEmbeddings = tensor::Array());
  // Hidden states to logits: the tied embedding table (packed when quantized) or lm_head.
  tensor::Array computeLogits(const tensor::Array& hiddenStates) const;

  // Reads a checkpoint folder: config.json (with "text_config" and "vision_config"), the
  // optional "quantization" object and the safetensors files, in the makers' layout or a
  // converted one (VisionLanguageLayout), vision and multi-token-prediction tensors skipped.
  // Throws Qwen35ModelError::noWeightsFound, loadError naming the first parameter no tensor
  // filled (the head may be tied instead), the configuration's errors or the array library's read
  // and update errors.
  static std::shared_ptr<Qwen35ForConditionalGeneration> load(const std::string& path);
  // The model path of a checkpoint tensor, or none for a tensor the language model never reads.
  static std::optional<std::string> languageKey(const std::string& key);

  Qwen35Config config;
  std::shared_ptr<Qwen35LanguageModel> model;
  std::shared_ptr<tensor::nn::Linear> lm_head;
  bool useTiedWeights = false;
};

}  // namespace fluxtext
