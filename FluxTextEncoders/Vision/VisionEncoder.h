#pragma once

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "FluxTextEncoders/Configuration/TextEncoderMemoryConfig.h"
#include "FluxTextEncoders/Model/RMSNorm.h"
#include "FluxTextEncoders/Vision/PixtralVisionConfig.h"
#include "Tensor/NN/Layers.h"

namespace fluxtext {

// The two-dimensional rotary table of the Pixtral encoder: for grid position (r, c) of a
// P × P grid (row r·P + c), r times the even-indexed base frequencies, then c times the odd
// ones, the half repeated to the head width. Not a parameter.
class PixtralRoPE {
 public:
  PixtralRoPE(int64_t headDim, float ropeTheta, int64_t maxPatchesPerSide);
  // (cos, sin) [N, dim] of the table rows at ids, in x's element type.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& x, const tensor::Array& positionIds) const;

  int64_t dim;
  tensor::Array invFreq;  // [P × P, dim] rotation angles
};

// id(r, c) = r · maxWidth + c, row by row, int32.
tensor::Array positionIdsInMeshgrid(int64_t height, int64_t width, int64_t maxWidth);

class PixtralAttention : public tensor::nn::Module {
 public:
  explicit PixtralAttention(const PixtralVisionConfig& config);
  // (cos, sin) each [L, headDim]; an additive mask or null.
  tensor::Array forward(const tensor::Array& queries, const tensor::Array& keys, const tensor::Array& values,
                        const std::pair<tensor::Array, tensor::Array>& positionEmbeddings,
                        const tensor::Array& mask = tensor::Array()) const;

  int64_t numHeads, headDim;
  float scale;
  std::shared_ptr<tensor::nn::Linear> q_proj, k_proj, v_proj, o_proj;
};

class PixtralMLP : public tensor::nn::Module {
 public:
  explicit PixtralMLP(const PixtralVisionConfig& config);
  tensor::Array operator()(const tensor::Array& x) const;  // down(silu(gate(x)) · up(x))

  std::shared_ptr<tensor::nn::Linear> gate_proj, up_proj, down_proj;
};

class PixtralTransformerLayer : public tensor::nn::Module {
 public:
  explicit PixtralTransformerLayer(const PixtralVisionConfig& config);
  tensor::Array forward(const tensor::Array& x, const std::pair<tensor::Array, tensor::Array>& positionEmbeddings,
                        const tensor::Array& mask = tensor::Array()) const;

  std::shared_ptr<PixtralAttention> attention;
  std::shared_ptr<PixtralMLP> feed_forward;
  std::shared_ptr<RMSNorm> attention_norm, ffn_norm;
};

class VisionTransformer : public tensor::nn::Module {
 public:
  explicit VisionTransformer(const PixtralVisionConfig& config);
  std::vector<std::shared_ptr<PixtralTransformerLayer>> layers;
};

// Patch convolution, RMS norm and the transformer layers, every patch attending to every other.
class VisionEncoder : public tensor::nn::Module {
 public:
  explicit VisionEncoder(const PixtralVisionConfig& config);
  // pixels [B, H, W, C] → features [B, pH × pW, hiddenSize], token r·pW + c for grid row r, column c.
  // Throws std::invalid_argument for a grid wider or taller than the rotary table.
  tensor::Array operator()(const tensor::Array& pixels) const;
  // (numPatches, patchesH, patchesW).
  std::tuple<int64_t, int64_t, int64_t> getOutputInfo(int64_t imageHeight, int64_t imageWidth) const;

  PixtralVisionConfig config;
  PixtralRoPE rope;
  TextEncoderMemoryConfig memoryConfig;
  std::shared_ptr<tensor::nn::Conv2d> patch_conv;
  std::shared_ptr<RMSNorm> ln_pre;
  std::shared_ptr<VisionTransformer> transformer;
};

class VisionModel : public tensor::nn::Module {
 public:
  explicit VisionModel(const PixtralVisionConfig& config);
  tensor::Array operator()(const tensor::Array& pixels) const { return (*vision_model)(pixels); }
  std::tuple<int64_t, int64_t, int64_t> getOutputInfo(int64_t imageHeight, int64_t imageWidth) const {
    return vision_model->getOutputInfo(imageHeight, imageWidth);
  }

  std::shared_ptr<VisionEncoder> vision_model;
};

}  // namespace fluxtext
