#pragma once
// The FastConformer encoder: striding subsampling convolutions over the log-mel features, then
// conformer layers (half-step feed-forwards around relative-position self-attention and a
// convolution module). Member names are the weight names of the encoder's model folder.
#include <memory>
#include <mutex>
#include <vector>

#include "ParakeetASR/Networks/ParakeetNetworkSizes.h"
#include "Tensor/Array.h"
#include "Tensor/NN/Layers.h"
#include "Tensor/NN/Module.h"

namespace parakeet {

// Inference batch norm over the channel axis of [..., C] input.
class BatchNorm : public tensor::nn::Module {
 public:
  explicit BatchNorm(int64_t channels);
  std::string typeName() const override { return "BatchNorm"; }
  tensor::Array weight, bias, running_mean, running_var;
  static constexpr float eps = 1e-5f;
};

// log2(factor) stride-2 3×3 stages over (time, frequency): a full convolution from one channel,
// then depthwise and pointwise pairs, each followed by ReLU; "out" projects the flattened channels
// and frequencies to the model width.
class ConvSubsampling : public tensor::nn::Module {
 public:
  explicit ConvSubsampling(const EncoderSizes& sizes);
  std::string typeName() const override { return "ConvSubsampling"; }
  // mel [1, T, F] in the compute dtype -> [1, T', dModel].
  tensor::Array operator()(const tensor::Array& mel) const;

  std::vector<std::shared_ptr<tensor::nn::Conv2d>> conv;  // conv.0, conv.2, conv.3, conv.5, ...
  std::shared_ptr<tensor::nn::Linear> out;
};

class ConformerFeedForward : public tensor::nn::Module {
 public:
  ConformerFeedForward(int64_t d, int64_t inner, bool bias);
  std::string typeName() const override { return "ConformerFeedForward"; }
  tensor::Array operator()(const tensor::Array& x) const;  // linear2(silu(linear1(x)))
  std::shared_ptr<tensor::nn::Linear> linear1, linear2;
};

// Multi-head self-attention with relative positions: scores = (q + u)·kᵀ + shift((q + v)·pᵀ),
// p the projected sinusoidal embeddings of the offsets T−1 … −(T−1).
class RelPositionMultiHeadAttention : public tensor::nn::Module {
 public:
  RelPositionMultiHeadAttention(int64_t d, int64_t heads, bool bias);
  std::string typeName() const override { return "RelPositionMultiHeadAttention"; }
  // x [1, T, d], posEmb [1, 2T−1, d], keyMask additive [1, 1, 1, T] (or null).
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& posEmb, const tensor::Array& keyMask) const;
  std::shared_ptr<tensor::nn::Linear> linear_q, linear_k, linear_v, linear_out, linear_pos;
  tensor::Array pos_bias_u, pos_bias_v;  // [heads, headDim]
  int64_t heads;
};

class ConformerConvolution : public tensor::nn::Module {
 public:
  ConformerConvolution(int64_t d, int64_t kernel, bool bias);
  std::string typeName() const override { return "ConformerConvolution"; }
  // x [1, T, d]; timeMask [1, T, 1] (1 valid, 0 padded; or null) zeroes padded frames before the
  // depthwise convolution.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& timeMask) const;
  // Folds the batch norm into the depthwise convolution (after the weights are loaded).
  void fold(tensor::Dtype dtype);

  std::shared_ptr<tensor::nn::Conv1d> pointwise_conv1, depthwise_conv, pointwise_conv2;
  std::shared_ptr<BatchNorm> batch_norm;

 private:
  tensor::Array foldedWeight_, foldedBias_;
};

class ConformerLayer : public tensor::nn::Module {
 public:
  explicit ConformerLayer(const EncoderSizes& sizes);
  std::string typeName() const override { return "ConformerLayer"; }
  // residual [1, T, d] f32 -> f32; `dtype` is the products' operand dtype.
  tensor::Array operator()(const tensor::Array& residual, const tensor::Array& posEmb, const tensor::Array& keyMask,
                           const tensor::Array& timeMask, tensor::Dtype dtype) const;

  std::shared_ptr<tensor::nn::LayerNorm> norm_feed_forward1, norm_self_att, norm_conv, norm_feed_forward2, norm_out;
  std::shared_ptr<ConformerFeedForward> feed_forward1, feed_forward2;
  std::shared_ptr<RelPositionMultiHeadAttention> self_attn;
  std::shared_ptr<ConformerConvolution> conv;
};

class FastConformerEncoder : public tensor::nn::Module {
 public:
  explicit FastConformerEncoder(const EncoderSizes& sizes);
  std::string typeName() const override { return "FastConformerEncoder"; }

  // Loads the folder's tensors in the compute dtype (norms in f32) and folds the batch norms.
  void load(const tensor::nn::Parameters& weights, tensor::Dtype dtype);

  struct Output {
    tensor::Array encoded;  // [1, T', dModel] f32
    int64_t length;         // valid encoder frames
  };
  // mel [1, melBins, T] (any float dtype), validFrames <= T.
  Output operator()(const tensor::Array& mel, int64_t validFrames) const;

  // Sinusoidal embeddings of the offsets T−1 … −(T−1): [1, 2T−1, dModel] f32.
  static tensor::Array relativePositions(int64_t frames, int64_t dModel);

  const EncoderSizes sizes;
  std::shared_ptr<ConvSubsampling> pre_encode;
  std::vector<std::shared_ptr<ConformerLayer>> layers;

 private:
  tensor::Dtype dtype_ = tensor::float32;
  mutable std::mutex positionsLock_;
  mutable std::pair<int64_t, tensor::Array> positions_{-1, tensor::Array()};  // last frames count and table
};

}  // namespace parakeet
