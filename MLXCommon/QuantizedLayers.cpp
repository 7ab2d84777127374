/*
 * Builds layers whose arrays already have the packed shapes of a quantized checkpoint, so that
 * loading only has to replace them. A factory picks plain or quantized linear layers by bit width,
 * and the gated MLP here uses plain ones.
 */
#include "MLXCommon/QuantizedLayers.h"

#include "Tensor/Ops.h"

namespace mlxcommon {

using tensor::Array;

std::shared_ptr<tensor::nn::QuantizedLinear> preQuantized(int64_t inputDims, int64_t outputDims, bool bias,
                                                          int groupSize, int bits) {
  auto layer = std::make_shared<tensor::nn::QuantizedLinear>(inputDims, outputDims, bias, groupSize, bits);
  // For 1024 inputs at 4 bits in groups of 64, each row has 128 words, 16 scales and 16 biases.
  // These zeros are placeholders until weights are loaded.
  layer->weight = tensor::zeros({outputDims, inputDims * bits / 32}, tensor::uint32);
  layer->scales = tensor::zeros({outputDims, inputDims / groupSize}, tensor::bfloat16);
  layer->biases = tensor::zeros({outputDims, inputDims / groupSize}, tensor::bfloat16);
  if (bias) layer->bias = tensor::zeros({outputDims}, tensor::bfloat16);
  layer->freeze();
  return layer;
}

std::shared_ptr<tensor::nn::Linear> makeMaybeQuantizedLinear(int64_t inputDims, int64_t outputDims, bool bias,
                                                             int groupSize, int bits) {
  // A bit width below 1 selects the plain layer, which also keeps zero out of the packing
  // arithmetic.
  if (bits < 1) return std::make_shared<tensor::nn::Linear>(inputDims, outputDims, bias);
  return preQuantized(inputDims, outputDims, bias, groupSize, bits);
}

bool isQuantized(const tensor::nn::Linear& layer) {
  return dynamic_cast<const tensor::nn::QuantizedLinear*>(&layer) != nullptr;
}

tensor::nn::MakeLinear maybeQuantizedLayers(int groupSize, int bits) {
  // Both settings are captured by value, so the factory may outlive this call.
  return [groupSize, bits](int64_t inputDims, int64_t outputDims, bool bias) {
    return makeMaybeQuantizedLinear(inputDims, outputDims, bias, groupSize, bits);
  };
}

PreQuantizedEmbedding::PreQuantizedEmbedding(int64_t count, int64_t dims, int groupSize, int bits)
    : tensor::nn::QuantizedEmbedding(count, dims, groupSize, bits), embeddingCount(count), dimensions(dims) {
  weight = tensor::zeros({count, dims * bits / 32}, tensor::uint32);
  scales = tensor::zeros({count, dims / groupSize}, tensor::bfloat16);
  biases = tensor::zeros({count, dims / groupSize}, tensor::bfloat16);
  freeze();
}

MLP::MLP(int64_t hiddenSize, int64_t intermediateSize) {
  // The registered names differ from the checkpoint's "gate_proj" style; the weight loader reaches
  // these layers through the fields instead.
  registerChild("gateProj", gateProj = std::make_shared<tensor::nn::Linear>(hiddenSize, intermediateSize, false));
  registerChild("upProj", upProj = std::make_shared<tensor::nn::Linear>(hiddenSize, intermediateSize, false));
  registerChild("downProj", downProj = std::make_shared<tensor::nn::Linear>(intermediateSize, hiddenSize, false));
}

// The SiLU of one projection scales the other elementwise before the result is projected back to
// the hidden width.
Array MLP::operator()(const Array& x) const { return (*downProj)(tensor::silu((*gateProj)(x)) * (*upProj)(x)); }

}  // namespace mlxcommon
