#pragma once
// The prediction network of the transducer: token embedding (blank last) and an LSTM stack, all
// in f32. Weight names: "embed.weight" [vocab + 1, hidden] and per layer K
// "lstm.weight_ih_lK", "lstm.weight_hh_lK" [4·hidden, hidden], "lstm.bias_ih_lK", "lstm.bias_hh_lK"
// [4·hidden], gates in the order input, forget, cell, output.
#include <memory>
#include <vector>

#include "ParakeetASR/Networks/ParakeetNetworkSizes.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace parakeet {

class LstmStack : public tensor::nn::Module {
 public:
  LstmStack(int64_t hidden, int64_t layers);
  std::string typeName() const override { return "LstmStack"; }
  // One step: x [1, hidden], h and c [layers, 1, hidden] -> (last output [1, hidden], h', c').
  struct Step {
    tensor::Array output, h, c;
  };
  Step operator()(const tensor::Array& x, const tensor::Array& h, const tensor::Array& c) const;
  // Joins each layer's input and recurrent weights into one product (after loading).
  void fuse();

  std::vector<tensor::Array> weightIh, weightHh, biasIh, biasHh;

 private:
  std::vector<tensor::Array> fusedWeight_, fusedBias_;  // [[W_ih W_hh]]ᵀ and b_ih + b_hh per layer
};

class PredictionNetwork : public tensor::nn::Module {
 public:
  explicit PredictionNetwork(const DecoderSizes& sizes);
  std::string typeName() const override { return "PredictionNetwork"; }
  void load(const tensor::nn::Parameters& weights);
  // token id, h and c [layers, 1, hidden] (any float dtype) -> output [1, 1, hidden], h', c' (f32).
  LstmStack::Step operator()(int32_t token, const tensor::Array& h, const tensor::Array& c) const;

  const DecoderSizes sizes;
  std::shared_ptr<tensor::nn::Embedding> embed;
  std::shared_ptr<LstmStack> lstm;
};

}  // namespace parakeet
