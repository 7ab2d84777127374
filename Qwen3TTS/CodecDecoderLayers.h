/*
 * Declares the decoder's layers as modules that own their sublayers through shared pointers. The
 * convolution, activation and scale classes are the parts from which the residual, upsampling and
 * transformer blocks are put together. The call operators are const and keep nothing between
 * calls, so a caller that decodes piece by piece has to pass the earlier frames again as context.
 */
#pragma once
// The layers of the speech-tokenizer decoder. Every one is causal: convolutions pad only on the left,
// transposed convolutions cut their overhang only on the right, the transformer masks later frames.
// Activations are channels-last, [batch, time, channels].

#include <memory>
#include <vector>

#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Tensor/NN/Layers.h"

namespace qwen3tts {

// Output step t depends on input steps up to t · stride and none after it.
class CausalConv1d : public tensor::nn::Module {
 public:
  CausalConv1d(int64_t inputChannels, int64_t outputChannels, int kernelSize, int stride = 1, int dilation = 1,
               int groups = 1, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) const;

  // Built with padding 0; it holds the weight, bias and settings that the call operator uses.
  std::shared_ptr<tensor::nn::Conv1d> conv;
  int64_t padAmount;  // dilation × (kernel − 1), all on the left
};

class CausalTransposeConv1d : public tensor::nn::Module {
 public:
  CausalTransposeConv1d(int64_t inputChannels, int64_t outputChannels, int kernelSize, int stride, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) const;  // exactly T × stride steps

  std::shared_ptr<tensor::nn::ConvTranspose1d> conv;
  // kernel − stride, the steps cut from the end; at zero or below nothing is cut.
  int64_t trimRight;
};

// x + exp(−beta) · sin(exp(alpha) · x)², per channel.
class SnakeBeta : public tensor::nn::Module {
 public:
  explicit SnakeBeta(int64_t channels);
  tensor::Array operator()(const tensor::Array& x) const;

  tensor::Array alpha, beta;  // [1, 1, channels], logarithms
};

// Multiplies each channel by its own factor. The blocks here start it at 0.01, so a residual
// branch adds little until weights are loaded.
class LayerScale : public tensor::nn::Module {
 public:
  LayerScale(int64_t channels, float initValue);
  tensor::Array operator()(const tensor::Array& x) const { return x * scale; }

  tensor::Array scale;  // [1, 1, channels]
};

// Residual block that keeps the shape: the width grows by intermediateScale between the two linear
// layers and then returns to dim.
class ConvNeXtBlock : public tensor::nn::Module {
 public:
  ConvNeXtBlock(int64_t dim, int64_t intermediateScale, int kernelSize);
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<CausalConv1d> dwConv;
  std::shared_ptr<tensor::nn::LayerNorm> norm;
  std::shared_ptr<tensor::nn::Linear> pwConv1, pwConv2;
  std::shared_ptr<LayerScale> layerScale;
};

class DecoderResidualUnit : public tensor::nn::Module {
 public:
  DecoderResidualUnit(int64_t dim, int dilation);
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<SnakeBeta> snake1, snake2;
  std::shared_ptr<CausalConv1d> conv1, conv2;
};

class DecoderBlock : public tensor::nn::Module {
 public:
  DecoderBlock(int64_t inputDim, int64_t outputDim, int stride);
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<SnakeBeta> snake;
  std::shared_ptr<CausalTransposeConv1d> upsample;
  // Applied in order with dilations 1, 3 and 9, at the output width.
  std::vector<std::shared_ptr<DecoderResidualUnit>> residualUnits;
};

class DecoderTransformerAttention : public tensor::nn::Module {
 public:
  DecoderTransformerAttention(int64_t hiddenSize, int64_t numHeads, int64_t headDim, float ropeTheta);
  // attentionMask may be a null array, which DecoderTransformer passes for a single frame.
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& attentionMask) const;

  int64_t numHeads, headDim;
  // scale is 1/√headDim, applied to the attention scores.
  float scale, ropeTheta;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj;
};

class DecoderTransformerLayer : public tensor::nn::Module {
 public:
  explicit DecoderTransformerLayer(const SpeechTokenizerDecoderConfig& config);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& attentionMask) const;

  std::shared_ptr<DecoderTransformerAttention> selfAttn;
  // Gated feed-forward: the SiLU of gateProj multiplies upProj, and downProj returns to the hidden
  // width.
  std::shared_ptr<tensor::nn::Linear> gateProj, upProj, downProj;
  std::shared_ptr<tensor::nn::RMSNorm> norm1, norm2;
  std::shared_ptr<LayerScale> attnLayerScale, mlpLayerScale;
};

class DecoderTransformer : public tensor::nn::Module {
 public:
  explicit DecoderTransformer(const SpeechTokenizerDecoderConfig& config);
  tensor::Array operator()(const tensor::Array& x) const;  // [B, L, latentDim], positions from 0

  // They map latentDim to the hidden width and back, so input and output have the same shape.
  std::shared_ptr<tensor::nn::Linear> inputProj, outputProj;
  std::vector<std::shared_ptr<DecoderTransformerLayer>> layers;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
};

}  // namespace qwen3tts
