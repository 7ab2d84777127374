#pragma once
// The codec decoder: 16-codebook frames (12.5 per second) to mono 24 kHz samples, 1920 per frame,
// clipped to [−1, 1]. Split residual-quantizer lookup, a causal convolution, a causal transformer,
// two ×2 upsampling stages with ConvNeXt blocks, four SnakeBeta decoder blocks and an output
// convolution.

#include <memory>
#include <vector>

#include "Qwen3TTS/CodecDecoderLayers.h"
#include "Tensor/Transforms.h"

namespace qwen3tts {

class VectorQuantizerCodebook : public tensor::nn::Module {
 public:
  VectorQuantizerCodebook(int64_t codebookSize, int64_t codebookDim);
  tensor::Array decode(const tensor::Array& codes) const;  // [B, T] → [B, T, dim]
  tensor::Array encode(const tensor::Array& x) const;      // [..., dim] → nearest indices

  std::shared_ptr<tensor::nn::Embedding> embedding;
};

class ResidualVectorQuantizer : public tensor::nn::Module {
 public:
  ResidualVectorQuantizer(int64_t numQuantizers, int64_t codebookSize, int64_t codebookDim, int64_t outputDim);
  tensor::Array decode(const tensor::Array& codes) const;  // [B, n, T] → [B, T, outputDim]
  tensor::Array encode(const tensor::Array& x) const;      // [B, T, outputDim] → [B, numQuantizers, T]

  std::vector<std::shared_ptr<VectorQuantizerCodebook>> quantizers;
  std::shared_ptr<tensor::nn::Conv1d> outputProj;
  int64_t numQuantizers;
};

class SplitResidualVectorQuantizer : public tensor::nn::Module {
 public:
  explicit SplitResidualVectorQuantizer(const SpeechTokenizerDecoderConfig& config);
  tensor::Array decode(const tensor::Array& codes) const;  // [B, K, T] → [B, T, quantizerDim]
  tensor::Array encode(const tensor::Array& x) const;

  std::shared_ptr<ResidualVectorQuantizer> rvqFirst, rvqRest;
};

class SpeechTokenizerDecoder : public tensor::nn::Module {
 public:
  static constexpr int64_t kSamplesPerFrame = 1920;

  explicit SpeechTokenizerDecoder(const SpeechTokenizerDecoderConfig& config);

  // codes [B, K ≥ numQuantizers, T] integers → samples [B, 1920·T, 1].
  tensor::Array operator()(const tensor::Array& codes) const;
  tensor::Array executeDecoder(const tensor::Array& codes) const;
  void setupCompilation();
  void warmUp();
  // Chunks of chunkSize frames, each decoded with up to leftContext frames of history in front whose
  // samples are dropped; as long as a single pass.
  tensor::Array chunkedDecode(const tensor::Array& codes, int64_t chunkSize, int64_t leftContext) const;
  std::vector<float> decode(const tensor::Array& codes) const;
  std::vector<std::vector<float>> decodeBatch(const std::vector<tensor::Array>& codesList) const;

  SpeechTokenizerDecoderConfig config;
  std::shared_ptr<SplitResidualVectorQuantizer> splitRVQ;
  std::shared_ptr<CausalConv1d> preConv;
  std::shared_ptr<DecoderTransformer> transformer;
  std::shared_ptr<CausalTransposeConv1d> preUpsample1, preUpsample2;
  std::shared_ptr<ConvNeXtBlock> preConvNeXt1, preConvNeXt2;
  std::shared_ptr<CausalConv1d> inputConv;
  std::vector<std::shared_ptr<DecoderBlock>> decoderBlocks;
  std::shared_ptr<SnakeBeta> finalSnake;
  std::shared_ptr<CausalConv1d> finalConv;
  tensor::ArrayFunction compiledDecoder;  // empty until setupCompilation()
};

}  // namespace qwen3tts
