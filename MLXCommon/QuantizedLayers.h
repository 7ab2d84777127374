#pragma once
// Linear layers that are plain or carry zero-filled quantized placeholders of exactly the shapes a
// packed checkpoint stores; a quantized embedding that doubles as the tied output projection; the
// plain gated feed-forward block.

#include <memory>

#include "Tensor/NN/DecoderBlock.h"
#include "Tensor/NN/Layers.h"

namespace mlxcommon {

// bits < 1: a plain Linear with the library's initial values; otherwise a frozen affine
// QuantizedLinear whose packed weight, bf16 scales/biases (and bf16 bias) are zeros.
std::shared_ptr<tensor::nn::Linear> makeMaybeQuantizedLinear(int64_t inputDims, int64_t outputDims, bool bias,
                                                             int groupSize, int bits);
std::shared_ptr<tensor::nn::QuantizedLinear> preQuantized(int64_t inputDims, int64_t outputDims, bool bias,
                                                          int groupSize, int bits);
bool isQuantized(const tensor::nn::Linear& layer);
// makeMaybeQuantizedLinear at one group size and bit width, as a decoder block makes its layers.
tensor::nn::MakeLinear maybeQuantizedLayers(int groupSize, int bits);

// The array library's affine QuantizedEmbedding whose packed weight and bf16 scales/biases are
// zeros of the shapes a packed checkpoint stores, frozen.
class PreQuantizedEmbedding : public tensor::nn::QuantizedEmbedding {
 public:
  PreQuantizedEmbedding(int64_t embeddingCount, int64_t dimensions, int groupSize, int bits);
  std::string typeName() const override { return "PreQuantizedEmbedding"; }

  int64_t embeddingCount;
  int64_t dimensions;
};

class MLP : public tensor::nn::Module {
 public:
  MLP(int64_t hiddenSize, int64_t intermediateSize);
  std::string typeName() const override { return "MLP"; }
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
};

}  // namespace mlxcommon
