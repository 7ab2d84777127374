#pragma once
// The layers the models are built from. Weights follow the checkpoint layouts: Linear weight [out, in];
// convolution weights channels-last [out, kernel..., in/groups].
#include <array>
#include <memory>
#include <optional>

#include "Tensor/Fast.h"
#include "Tensor/NN/Module.h"
#include "Tensor/Ops.h"

namespace tensor::nn {

class Linear : public Module {
 public:
  // Weights start uniform in ±1/sqrt(in), as the reference framework initialises them.
  Linear(int64_t inputDims, int64_t outputDims, bool bias = true, Dtype dtype = float32);
  // A layer over stored arrays (weight [out, in], bias [out] or null); nothing is initialised.
  static std::shared_ptr<Linear> fromWeights(Array weight, Array bias = Array());
  std::string typeName() const override { return "Linear"; }
  virtual Array operator()(const Array& x) const;  // x·Wᵀ + b
  // The arrays the product reads, for the fused step ops (fast::linear).
  virtual fast::LinearWeights weights() const;
  Array weight;
  Array bias;  // null when the layer has none

 protected:
  Linear() = default;  // for subclasses that register their own parameters
};

class QuantizedLinear : public Linear {
 public:
  QuantizedLinear(int64_t inputDims, int64_t outputDims, bool bias = true, int groupSize = 64, int bits = 4,
                  QuantizationMode mode = QuantizationMode::Affine);
  // Quantizes an existing layer's weight.
  static std::shared_ptr<QuantizedLinear> fromLinear(const Linear& linear, int groupSize, int bits,
                                                     QuantizationMode mode = QuantizationMode::Affine);
  // A layer over stored packed arrays (weight [out, in * bits / 32]); bias may be null, and so may
  // the affine offsets of a checkpoint that stores none (they then count as zero).
  static std::shared_ptr<QuantizedLinear> fromPacked(Array weight, Array scales, Array biases, Array bias,
                                                     int groupSize, int bits,
                                                     QuantizationMode mode = QuantizationMode::Affine);
  std::string typeName() const override { return "QuantizedLinear"; }
  Array operator()(const Array& x) const override;
  fast::LinearWeights weights() const override;
  Array scales;
  Array biases;  // null for the fp modes (and zero offsets when null in affine mode)
  int groupSize;
  int bits;
  QuantizationMode mode;
};

class Embedding : public Module {
 public:
  Embedding(int64_t count, int64_t dims, Dtype dtype = float32);
  // A table over a stored array [count, dims]; nothing is initialised.
  static std::shared_ptr<Embedding> fromWeights(Array weight);
  std::string typeName() const override { return "Embedding"; }
  virtual Array operator()(const Array& ids) const;  // rows of weight
  // Logits against the table: x·weightᵀ (tied output heads).
  virtual Array asLinear(const Array& x) const;
  Array weight;

 protected:
  Embedding() = default;
};

class QuantizedEmbedding : public Embedding {
 public:
  QuantizedEmbedding(int64_t count, int64_t dims, int groupSize = 64, int bits = 4,
                     QuantizationMode mode = QuantizationMode::Affine);
  static std::shared_ptr<QuantizedEmbedding> fromEmbedding(const Embedding& e, int groupSize, int bits,
                                                           QuantizationMode mode = QuantizationMode::Affine);
  // A table over stored packed arrays; null affine offsets count as zero, as in QuantizedLinear.
  static std::shared_ptr<QuantizedEmbedding> fromPacked(Array weight, Array scales, Array biases, int groupSize,
                                                        int bits, QuantizationMode mode = QuantizationMode::Affine);
  std::string typeName() const override { return "QuantizedEmbedding"; }
  Array operator()(const Array& ids) const override;  // gathers packed rows, dequantizes only those
  Array asLinear(const Array& x) const override;
  Array scales;
  Array biases;
  int groupSize;
  int bits;
  QuantizationMode mode;
};

class Conv1d : public Module {
 public:
  Conv1d(int64_t inChannels, int64_t outChannels, int kernelSize, int stride = 1, int padding = 0, int dilation = 1,
         int groups = 1, bool bias = true);
  std::string typeName() const override { return "Conv1d"; }
  Array operator()(const Array& x) const;  // [N, L, C]
  Array weight;                            // [out, K, in/groups]
  Array bias;
  int stride, padding, dilation, groups;
};

class Conv2d : public Module {
 public:
  Conv2d(int64_t inChannels, int64_t outChannels, std::pair<int, int> kernelSize, std::pair<int, int> stride = {1, 1},
         std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, int groups = 1, bool bias = true);
  std::string typeName() const override { return "Conv2d"; }
  Array operator()(const Array& x) const;  // [N, H, W, C]
  Array weight;                            // [out, KH, KW, in/groups]
  Array bias;
  std::pair<int, int> stride, padding, dilation;
  int groups;
  bool bf16Products = false;  // conv2d's: float32 products may be rounded to bf16
};

class Conv3d : public Module {
 public:
  Conv3d(int64_t inChannels, int64_t outChannels, std::array<int, 3> kernelSize, std::array<int, 3> stride = {1, 1, 1},
         std::array<int, 3> padding = {0, 0, 0}, bool bias = true);
  std::string typeName() const override { return "Conv3d"; }
  Array operator()(const Array& x) const;  // [N, D, H, W, C]
  Array weight;                            // [out, KD, KH, KW, in]
  Array bias;
  std::array<int, 3> stride, padding;
};

class ConvTranspose1d : public Module {
 public:
  ConvTranspose1d(int64_t inChannels, int64_t outChannels, int kernelSize, int stride = 1, int padding = 0,
                  int dilation = 1, int outputPadding = 0, int groups = 1, bool bias = true);
  std::string typeName() const override { return "ConvTranspose1d"; }
  Array operator()(const Array& x) const;
  Array weight;  // [out, K, in/groups]
  Array bias;
  int stride, padding, dilation, outputPadding, groups;
};

class LayerNorm : public Module {
 public:
  LayerNorm(int64_t dims, float eps = 1e-5f, bool affine = true, bool bias = true);
  std::string typeName() const override { return "LayerNorm"; }
  Array operator()(const Array& x) const;
  Array weight;  // null without affine
  Array bias;
  float eps;
};

class RMSNorm : public Module {
 public:
  // fused: one kernel in the promoted dtype of input and weight. elementwise: x², the mean and rsqrt
  // as separate ops in the input's dtype with eps added as a float32 scalar (a 16-bit input comes
  // out in float32), which the language models' checkpoints were checked against.
  enum class Form { fused, elementwise };
  RMSNorm(int64_t dims, float eps = 1e-5f, Form form = Form::fused);
  std::string typeName() const override { return "RMSNorm"; }
  Array operator()(const Array& x) const;
  Array weight;  // float32 [dims], ones
  float eps;
  Form form;
};

// Normalises groups of channels of channels-last input [N, ..., C].
class GroupNorm : public Module {
 public:
  GroupNorm(int groups, int64_t dims, float eps = 1e-5f, bool affine = true, bool pytorchCompatible = true);
  std::string typeName() const override { return "GroupNorm"; }
  Array operator()(const Array& x) const;
  Array weight;
  Array bias;
  int groups;
  float eps;
  bool pytorchCompatible;  // groups of consecutive channels, as the PyTorch checkpoints expect
};

// Activation modules for trees that hold them as children.
class Activation : public Module {
 public:
  enum class Kind { ReLU, SiLU, GELU, GELUApprox, Tanh, Sigmoid, Identity };
  explicit Activation(Kind kind) : kind(kind) {}
  std::string typeName() const override;
  Array operator()(const Array& x) const;
  Kind kind;
};

}  // namespace tensor::nn
