/*
 * Runs LSTM layers over [batch, time, features] input, feeding each layer's full output sequence
 * to the next and adding the original input at the end.
 */
#include "MLXCommon/EncodecLSTM.h"

#include "Tensor/Ops.h"

namespace mlxcommon {

using tensor::Array;

EncodecLSTMCell::EncodecLSTMCell(int64_t inputSize, int64_t hidden) : hiddenSize(hidden) {
  Wx = tensor::zeros({4 * hidden, inputSize});
  Wh = tensor::zeros({4 * hidden, hidden});
  bias = tensor::zeros({4 * hidden});
  registerParameter("Wx", Wx);
  registerParameter("Wh", Wh);
  registerParameter("bias", bias);
}

Array EncodecLSTMCell::operator()(const Array& x) const {
  const int64_t B = x.shape(0), T = x.shape(1), H = hiddenSize;
  // With no steps the loop would leave nothing to stack, so the empty result is built here.
  if (T == 0) return tensor::zeros({B, 0, H}, x.dtype());
  // The input's share of the gates does not depend on the hidden state, so it is computed for all
  // steps at once; only the recurrent term needs the loop.
  const Array G = tensor::matmul(x, tensor::transpose(Wx)) + bias;
  Array h = tensor::zeros({B, H}, x.dtype()), c = tensor::zeros({B, H}, x.dtype());
  const Array WhT = tensor::transpose(Wh);
  std::vector<Array> outputs;
  for (int64_t t = 0; t < T; ++t) {
    const Array g = tensor::squeeze(tensor::sliceAxis(G, 1, t, t + 1), 1) + tensor::matmul(h, WhT);
    const Array i = tensor::sigmoid(tensor::sliceAxis(g, 1, 0, H));
    const Array f = tensor::sigmoid(tensor::sliceAxis(g, 1, H, 2 * H));
    const Array cand = tensor::tanh(tensor::sliceAxis(g, 1, 2 * H, 3 * H));
    const Array o = tensor::sigmoid(tensor::sliceAxis(g, 1, 3 * H, 4 * H));
    c = f * c + i * cand;
    h = o * tensor::tanh(c);
    outputs.push_back(h);
  }
  return tensor::stack(outputs, 1);
}

EncodecLSTM::EncodecLSTM(int64_t dimension, int numLayers) {
  // Input and hidden width are equal so that the final sum with x has matching shapes.
  for (int i = 0; i < numLayers; ++i) lstm.push_back(std::make_shared<EncodecLSTMCell>(dimension, dimension));
  registerChildList("lstm", lstm);
}

Array EncodecLSTM::operator()(const Array& x) const {
  Array y = x;
  for (const auto& cell : lstm) y = (*cell)(y);
  return y + x;
}

}  // namespace mlxcommon
