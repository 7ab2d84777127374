#pragma once
// Recurrent layers of an Encodec-style codec: one LSTM layer stepped over time, and a stack of equal
// width with a skip connection over the whole stack.

#include <memory>
#include <vector>

#include "Tensor/NN/Module.h"

namespace mlxcommon {

class EncodecLSTMCell : public tensor::nn::Module {
 public:
  EncodecLSTMCell(int64_t inputSize, int64_t hiddenSize);
  std::string typeName() const override { return "EncodecLSTMCell"; }
  // [B, T, I] → the hidden state of every step, [B, T, H]; the state starts at zero.
  tensor::Array operator()(const tensor::Array& x) const;

  tensor::Array Wx, Wh, bias;  // gates stacked input, forget, candidate, output
  int64_t hiddenSize;
};

class EncodecLSTM : public tensor::nn::Module {
 public:
  EncodecLSTM(int64_t dimension, int numLayers);
  std::string typeName() const override { return "EncodecLSTM"; }
  tensor::Array operator()(const tensor::Array& x) const;  // stack(x) + x

  std::vector<std::shared_ptr<EncodecLSTMCell>> lstm;
};

}  // namespace mlxcommon
