#pragma once
// The Whisper audio encoder: two GELU convolutions (the second striding by 2), learned positions,
// pre-norm transformer layers and a final norm; followed by the decoder layers' cross-attention
// key and value projections of the encoded frames ("cross.N"), so the decoder reads them ready-made
// at every step.
#include <memory>
#include <vector>

#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"
#include "WhisperASR/Networks/WhisperLayers.h"
#include "WhisperASR/Networks/WhisperSizes.h"

namespace whisper {

class WhisperEncoderLayer : public tensor::nn::Module {
 public:
  WhisperEncoderLayer(int64_t d, int64_t heads, int64_t ffn);
  std::string typeName() const override { return "WhisperEncoderLayer"; }
  tensor::Array operator()(const tensor::Array& x, tensor::Dtype dtype) const;  // f32 residual
  std::shared_ptr<WhisperAttention> self_attn;
  std::shared_ptr<tensor::nn::LayerNorm> self_attn_layer_norm, final_layer_norm;
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
};

// Keys (no bias) and values of one decoder layer's cross-attention.
class WhisperCrossProjection : public tensor::nn::Module {
 public:
  explicit WhisperCrossProjection(int64_t d);
  std::string typeName() const override { return "WhisperCrossProjection"; }
  std::shared_ptr<tensor::nn::Linear> k_proj, v_proj;
};

class WhisperEncoder : public tensor::nn::Module {
 public:
  explicit WhisperEncoder(const WhisperSizes& sizes);
  std::string typeName() const override { return "WhisperEncoder"; }
  void load(const tensor::nn::Parameters& weights, tensor::Dtype dtype);
  // mel [1, mel bins, frames] -> encoded frames [1, frames / 2, d] (f32).
  tensor::Array encode(const tensor::Array& mel) const;
  // Encoded frames -> [1, 2 × decoder layers, frames, d]: keys and values of every decoder layer.
  tensor::Array crossKeysAndValues(const tensor::Array& encoded) const;

  const WhisperSizes sizes;
  std::shared_ptr<tensor::nn::Conv1d> conv1, conv2;
  std::shared_ptr<tensor::nn::Embedding> embed_positions;
  std::vector<std::shared_ptr<WhisperEncoderLayer>> layers;
  std::shared_ptr<tensor::nn::LayerNorm> layer_norm;
  std::vector<std::shared_ptr<WhisperCrossProjection>> cross;

 private:
  tensor::Dtype dtype_ = tensor::float32;
};

}  // namespace whisper
