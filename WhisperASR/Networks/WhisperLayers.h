#pragma once
// The pieces the Whisper encoder and decoder share: multi-head attention with the checkpoint's
// projections (keys without bias) and the pre-norm feed-forward. Member names are the weight names.
#include <memory>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace whisper {

class WhisperAttention : public tensor::nn::Module {
 public:
  // withKeysAndValues false: a cross-attention whose keys and values are computed elsewhere.
  WhisperAttention(int64_t d, int64_t heads, bool withKeysAndValues = true);
  std::string typeName() const override { return "WhisperAttention"; }
  // Heads of a projection: [1, T, d] -> [1, H, T, d/H].
  tensor::Array split(const tensor::Array& x) const;
  // softmax(q·kᵀ/√dh + mask)·v over heads [1, H, T, dh], back to [1, T, d] through out_proj.
  tensor::Array attend(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                       const tensor::Array& mask) const;
  // The same over keys and values in pieces (a cache and the step's own), each read where it lies.
  tensor::Array attend(const tensor::Array& q, const std::vector<tensor::Array>& k, const std::vector<tensor::Array>& v,
                       const tensor::Array& mask) const;
  std::shared_ptr<tensor::nn::Linear> q_proj, k_proj, v_proj, out_proj;
  int64_t heads;
};

class WhisperFeedForward : public tensor::nn::Module {
 public:
  WhisperFeedForward(int64_t d, int64_t inner);
  std::string typeName() const override { return "WhisperFeedForward"; }
  std::shared_ptr<tensor::nn::Linear> fc1, fc2;
};

}  // namespace whisper
