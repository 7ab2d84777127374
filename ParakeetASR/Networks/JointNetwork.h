#pragma once
// The joint network of the token-and-duration transducer. Weight names: "enc" (encoder projection),
// "pred" (prediction projection) and "joint_net.2" (output over vocabSize + 1 tokens, blank last,
// followed by the duration logits), each with "weight" [out, in] and "bias".
#include <memory>
#include <vector>

#include "ParakeetASR/Networks/ParakeetNetworkSizes.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace parakeet {

class JointNetwork : public tensor::nn::Module {
 public:
  explicit JointNetwork(const JointSizes& sizes);
  std::string typeName() const override { return "JointNetwork"; }
  void load(const tensor::nn::Parameters& weights, tensor::Dtype dtype);
  // encoder frame [.., encoderHidden] and prediction output [.., decoderHidden] -> (token logits
  // [.., vocabSize + 1], duration logits [.., durations]), f32.
  std::pair<tensor::Array, tensor::Array> operator()(const tensor::Array& encoderFrame,
                                                     const tensor::Array& prediction) const;

  const JointSizes sizes;
  std::shared_ptr<tensor::nn::Linear> enc, pred;
  std::vector<std::shared_ptr<tensor::nn::Linear>> joint_net;  // joint_net.2 only (0, 1 hold no weights)

 private:
  tensor::Dtype dtype_ = tensor::float32;
};

}  // namespace parakeet
