/*
 * Embeds one token and advances an LSTM stack by one step in float32. Loading fills separate input
 * and recurrent weights for each layer and then fuses them; a step reads only the fused copies, so
 * fuse has to run again whenever the weights change. The recurrent state comes in and goes out
 * with each call and is not kept here.
 */
#include "ParakeetASR/Networks/PredictionNetwork.h"

#include <stdexcept>

#include "AudioCommon/CoreML/NetworkWeights.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace parakeet {

using tensor::Array;

LstmStack::LstmStack(int64_t hidden, int64_t layers) {
  const auto n = static_cast<size_t>(layers);
  weightIh.resize(n);
  weightHh.resize(n);
  biasIh.resize(n);
  biasHh.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const std::string l = "_l" + std::to_string(k);
    registerParameter("weight_ih" + l, weightIh[k] = tensor::zeros({4 * hidden, hidden}));
    registerParameter("weight_hh" + l, weightHh[k] = tensor::zeros({4 * hidden, hidden}));
    registerParameter("bias_ih" + l, biasIh[k] = tensor::zeros({4 * hidden}));
    registerParameter("bias_hh" + l, biasHh[k] = tensor::zeros({4 * hidden}));
  }
}

void LstmStack::fuse() {
  fusedWeight_.clear();
  fusedBias_.clear();
  for (size_t k = 0; k < weightIh.size(); ++k) {
    // A step multiplies a row vector by this matrix, hence the transpose: with hidden 640, the
    // joined [2560, 1280] becomes [1280, 2560]. Input weights come first, in the order in which
    // the step joins input and hidden state.
    fusedWeight_.push_back(tensor::contiguous(tensor::transpose(tensor::concatenate({weightIh[k], weightHh[k]}, 1))));
    // Both biases add to the same gates, so their sum serves for both.
    fusedBias_.push_back(biasIh[k] + biasHh[k]);
  }
  tensor::eval(fusedWeight_);
  tensor::eval(fusedBias_);
}

LstmStack::Step LstmStack::operator()(const Array& x, const Array& h, const Array& c) const {
  const int64_t hidden = h.shape(-1);
  Array input = x;
  std::vector<Array> hs, cs;
  // Runs over the fused layers, so without an earlier fuse there is nothing to step through.
  for (size_t k = 0; k < fusedWeight_.size(); ++k) {
    const Array hk = tensor::reshape(tensor::take(h, static_cast<int64_t>(k), 0), {1, hidden});
    const Array ck = tensor::reshape(tensor::take(c, static_cast<int64_t>(k), 0), {1, hidden});
    // One product yields the four gates side by side; with hidden 640 they start at columns 0,
    // 640, 1280 and 1920.
    const Array gates = tensor::addmm(fusedBias_[k], tensor::concatenate({input, hk}, 1), fusedWeight_[k]);
    const Array i = tensor::sigmoid(tensor::sliceAxis(gates, 1, 0, hidden));
    const Array f = tensor::sigmoid(tensor::sliceAxis(gates, 1, hidden, 2 * hidden));
    const Array g = tensor::tanh(tensor::sliceAxis(gates, 1, 2 * hidden, 3 * hidden));
    const Array o = tensor::sigmoid(tensor::sliceAxis(gates, 1, 3 * hidden, 4 * hidden));
    const Array cNext = f * ck + i * g;
    const Array hNext = o * tensor::tanh(cNext);
    hs.push_back(hNext);
    cs.push_back(cNext);
    // The new hidden state feeds the next layer, and that of the last layer is the step's output.
    input = hNext;
  }
  return {input, tensor::stack(hs, 0), tensor::stack(cs, 0)};
}

PredictionNetwork::PredictionNetwork(const DecoderSizes& s) : sizes(s) {
  registerChild("embed", embed = std::make_shared<tensor::nn::Embedding>(s.vocabSize + 1, s.hidden));
  registerChild("lstm", lstm = std::make_shared<LstmStack>(s.hidden, s.layers));
}

void PredictionNetwork::load(const tensor::nn::Parameters& weights) {
  audio::ml::loadWeights(*this, weights, tensor::float32, [](const std::string&) { return true; });
  lstm->fuse();
}

LstmStack::Step PredictionNetwork::operator()(int32_t token, const Array& h, const Array& c) const {
  // Equality is allowed because the table has one row more for the blank: with vocabSize 8192,
  // token 8192 is valid and 8193 throws.
  if (token < 0 || token > sizes.vocabSize)
    throw std::out_of_range("token " + std::to_string(token) + " is outside the embedding");
  const Array x = tensor::reshape(tensor::take(embed->weight, static_cast<int64_t>(token), 0), {1, sizes.hidden});
  LstmStack::Step s = (*lstm)(x, tensor::astype(h, tensor::float32), tensor::astype(c, tensor::float32));
  s.output = tensor::reshape(s.output, {1, 1, sizes.hidden});
  return s;
}

}  // namespace parakeet
