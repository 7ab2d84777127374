#pragma once
// Linear layers that are plain or carry zero-filled quantized placeholders of exactly the shapes a
// packed checkpoint stores; a quantized embedding that doubles as the tied output projection; the
// gated feed-forward blocks.

#include <memory>

#include "Tensor/NN/Layers.h"
#include "Tensor/NN/LinearStack.h"

namespace mlxcommon {

// bits < 1: a plain Linear with the library's initial values; otherwise a frozen affine
// QuantizedLinear whose packed weight, bf16 scales/biases (and bf16 bias) are zeros.
std::shared_ptr<tensor::nn::Linear> makeMaybeQuantizedLinear(int64_t inputDims, int64_t outputDims, bool bias,
                                                             int groupSize, int bits);
std::shared_ptr<tensor::nn::QuantizedLinear> preQuantized(int64_t inputDims, int64_t outputDims, bool bias,
                                                          int groupSize, int bits);
bool isQuantized(const tensor::nn::Linear& layer);

// The array library's affine QuantizedEmbedding whose packed weight and bf16 scales/biases are
// zeros of the shapes a packed checkpoint stores, frozen.
class PreQuantizedEmbedding : public tensor::nn::QuantizedEmbedding {
 public:
  PreQuantizedEmbedding(int64_t embeddingCount, int64_t dimensions, int groupSize, int bits);
  std::string typeName() const override { return "PreQuantizedEmbedding"; }

  int64_t embeddingCount;
  int64_t dimensions;
};

// downProj(SiLU(gateProj(x)) × upProj(x)); quantized placeholders when bits ≥ 1.
class QuantizedMLP : public tensor::nn::Module {
 public:
  QuantizedMLP(int64_t hiddenSize, int64_t intermediateSize, int groupSize, int bits);
  std::string typeName() const override { return "QuantizedMLP"; }
  tensor::Array operator()(const tensor::Array& x) const;
  // x + this(norm(x)): the norm and the gate and up projections in one node, the down projection
  // and the residual in another.
  tensor::Array residual(const tensor::Array& x, const tensor::nn::RMSNorm& norm) const;

  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
  tensor::nn::LinearStack gateUpProj{{&gateProj, &upProj}};
};

class MLP : public tensor::nn::Module {
 public:
  MLP(int64_t hiddenSize, int64_t intermediateSize);
  std::string typeName() const override { return "MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

}  // namespace mlxcommon
