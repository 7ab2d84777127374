#pragma once
// The codec encoder: 24 kHz mono samples to 16-codebook codes at 12.5 frames per second. A SEANet
// convolutional encoder (strides 4, 5, 6, 8), a causal transformer, a stride-2 convolution and a
// split residual vector quantizer searched stage by stage.

#include <memory>
#include <vector>

#include "Qwen3TTS/Qwen3TTSConfig.h"
#include "Tensor/NN/Layers.h"

namespace qwen3tts {

struct MimiEncoderConfig {
  int64_t channels = 1;
  int64_t nFilters = 64;
  std::vector<int64_t> ratios{8, 6, 5, 4};
  int64_t kSize = 7;
  int64_t lastKSize = 3;
  int64_t residualKSize = 3;
  int64_t dilationBase = 2;
  int64_t nResidualLayers = 1;
  int64_t compress = 2;
  int64_t dimension = 512;
  int64_t numLayers = 8;
  int64_t numHeads = 8;
  int64_t headDim = 64;
  int64_t intermediateSize = 2048;
  float ropeTheta = 10000.0f;
  int64_t codebookDim = 256;
  int64_t codebookSize = 2048;
  int64_t numSemanticQuantizers = 1;
  int64_t validNumQuantizers = 16;
};

// Causal convolution with frame-aligned padding: K − stride steps on the left, what the last frame
// still needs on the right (edge values or zeros).
class MimiConv1d : public tensor::nn::Module {
 public:
  MimiConv1d(int64_t inC, int64_t outC, int kSize, int stride, int dilation, bool bias, bool padEdge);
  tensor::Array operator()(const tensor::Array& x) const;

  std::shared_ptr<tensor::nn::Conv1d> conv;
  int64_t kSize, stride, dilation;
  bool padEdge;
};

class MimiResnetBlock : public tensor::nn::Module {
 public:
  MimiResnetBlock(int64_t dim, const MimiEncoderConfig& cfg, int dilation);
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<MimiConv1d> convA, convB;
};

class MimiEncoderLayer : public tensor::nn::Module {
 public:
  MimiEncoderLayer(int64_t dim, int64_t ratio, const MimiEncoderConfig& cfg);
  tensor::Array operator()(const tensor::Array& x) const;
  std::vector<std::shared_ptr<MimiResnetBlock>> residuals;
  std::shared_ptr<MimiConv1d> downsample;
};

class MimiSeanetEncoder : public tensor::nn::Module {
 public:
  explicit MimiSeanetEncoder(const MimiEncoderConfig& cfg);
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<MimiConv1d> initConv, finalConv;
  std::vector<std::shared_ptr<MimiEncoderLayer>> layers;
};

class MimiTransformerLayer : public tensor::nn::Module {
 public:
  explicit MimiTransformerLayer(const MimiEncoderConfig& cfg);
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask) const;

  std::shared_ptr<tensor::nn::LayerNorm> inputLayernorm, postAttnLayernorm;
  std::shared_ptr<tensor::nn::Linear> qProj, kProj, vProj, oProj, fc1, fc2;
  tensor::Array selfAttnScale, mlpScale;
  int64_t numHeads, headDim;
  float scale, ropeTheta;
};

class MimiEncoderTransformer : public tensor::nn::Module {
 public:
  explicit MimiEncoderTransformer(const MimiEncoderConfig& cfg);
  tensor::Array operator()(const tensor::Array& x) const;
  std::vector<std::shared_ptr<MimiTransformerLayer>> layers;
};

class MimiEuclideanCodebook : public tensor::nn::Module {
 public:
  MimiEuclideanCodebook(int64_t size, int64_t dim);
  tensor::Array embedding() const;  // embedSum / max(clusterUsage, 1e-5) per row
  tensor::Array encode(const tensor::Array& x, const tensor::Array& embedding, const tensor::Array& c2) const;
  tensor::Array decode(const tensor::Array& indices, const tensor::Array& embedding) const;

  tensor::Array embedSum, clusterUsage;
  int64_t dim;
};

class MimiResidualVQ : public tensor::nn::Module {
 public:
  MimiResidualVQ(int64_t nq, const MimiEncoderConfig& cfg);
  tensor::Array encode(const tensor::Array& x) const;  // [B, T, dimension] → [B, nq, T]
  std::shared_ptr<MimiConv1d> inputProj;
  std::vector<std::shared_ptr<MimiEuclideanCodebook>> codebooks;
};

class MimiSplitRVQ : public tensor::nn::Module {
 public:
  explicit MimiSplitRVQ(const MimiEncoderConfig& cfg);
  tensor::Array encode(const tensor::Array& x) const;  // semantic then acoustic codes on axis 1
  std::shared_ptr<MimiResidualVQ> semanticRVQ, acousticRVQ;
};

class SpeechTokenizerEncoder : public tensor::nn::Module {
 public:
  // The codec configuration is accepted for symmetry with the decoder; the encoder is always built
  // from the default MimiEncoderConfig.
  explicit SpeechTokenizerEncoder(const SpeechTokenizerDecoderConfig& config);
  explicit SpeechTokenizerEncoder(const MimiEncoderConfig& cfg);

  // 24 kHz mono samples → uint32 codes [1, 16, F]; at least one sample.
  tensor::Array encode(const std::vector<float>& samples) const;

  MimiEncoderConfig cfg;
  std::shared_ptr<MimiSeanetEncoder> seanet;
  std::shared_ptr<MimiEncoderTransformer> transformer;
  std::shared_ptr<MimiConv1d> downsample;
  std::shared_ptr<MimiSplitRVQ> quantizer;
};

}  // namespace qwen3tts
