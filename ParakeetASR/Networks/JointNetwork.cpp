/*
 * Projects one encoder frame and one prediction output to a common width, adds them, applies the
 * configured activation and splits one output layer into token and duration logits; load sets the
 * dtype to which later calls cast both inputs.
 */
#include "ParakeetASR/Networks/JointNetwork.h"

#include "AudioCommon/CoreML/NetworkWeights.h"
#include "Tensor/Ops.h"

namespace parakeet {

using tensor::Array;

JointNetwork::JointNetwork(const JointSizes& s) : sizes(s) {
  registerChild("enc", enc = std::make_shared<tensor::nn::Linear>(s.encoderHidden, s.jointHidden));
  registerChild("pred", pred = std::make_shared<tensor::nn::Linear>(s.decoderHidden, s.jointHidden));
  // Slots 0 and 1 stay null, so that the output layer is registered under index 2, where its
  // weights are named.
  joint_net.resize(3);
  joint_net[2] = std::make_shared<tensor::nn::Linear>(s.jointHidden, s.vocabSize + 1 + s.durations);
  registerChildList("joint_net", joint_net);
}

void JointNetwork::load(const tensor::nn::Parameters& weights, tensor::Dtype dtype) {
  dtype_ = dtype;
  audio::ml::loadWeights(*this, weights, dtype, [](const std::string&) { return false; });
}

std::pair<Array, Array> JointNetwork::operator()(const Array& encoderFrame, const Array& prediction) const {
  Array z = (*enc)(tensor::astype(encoderFrame, dtype_)) + (*pred)(tensor::astype(prediction, dtype_));
  if (sizes.activation == "relu")
    z = tensor::relu(z);
  else if (sizes.activation == "tanh")
    z = tensor::tanh(z);
  else
    z = tensor::sigmoid(z);
  // With vocabSize 8192 and 5 durations, entries 0 to 8192 are tokens and 8193 to 8197 durations.
  const Array out = tensor::astype((*joint_net[2])(z), tensor::float32);
  const int64_t tokens = sizes.vocabSize + 1;
  return {tensor::sliceAxis(out, -1, 0, tokens), tensor::sliceAxis(out, -1, tokens, tokens + sizes.durations)};
}

}  // namespace parakeet
