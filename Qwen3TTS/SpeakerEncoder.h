#pragma once
// The speaker encoder: a 128-band log-mel spectrogram of the recording at 24 kHz (HTK mel scale,
// magnitude spectrum) and an ECAPA-TDNN network that turns it into one embedding as wide as the
// talker's hidden state.

#include <memory>
#include <vector>

#include "Tensor/NN/Layers.h"

namespace qwen3tts {

struct SpeakerMel {
  // [1, frames, 128], frames = ⌊n / 256⌋ + 1; resampled to 24 kHz first when the rate differs.
  // Throws std::invalid_argument for empty audio.
  static tensor::Array compute(const std::vector<float>& audio, int64_t sampleRate);
  static std::vector<float> filterbank();  // [513, 128], bin × band
};

class SEBlock : public tensor::nn::Module {
 public:
  SEBlock(int64_t channels, int64_t bottleneck);
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Conv1d> conv1, conv2;
};

class Res2NetBlock : public tensor::nn::Module {
 public:
  Res2NetBlock(int64_t channels, int scale, int kernelSize, int dilation);
  tensor::Array operator()(const tensor::Array& x) const;
  std::vector<std::shared_ptr<tensor::nn::Conv1d>> blocks;
  int64_t scaleCount;
};

class ECAPABlock : public tensor::nn::Module {
 public:
  ECAPABlock(int64_t channels, int kernelSize, int dilation);
  tensor::Array operator()(const tensor::Array& x) const;
  std::shared_ptr<tensor::nn::Conv1d> tdnn1, tdnn2;
  std::shared_ptr<Res2NetBlock> res2netBlock;
  std::shared_ptr<SEBlock> seBlock;
};

class AttentiveStatisticsPooling : public tensor::nn::Module {
 public:
  AttentiveStatisticsPooling(int64_t channels, int64_t attention);
  tensor::Array operator()(const tensor::Array& x) const;  // [B, T, C] → [B, 2C]
  std::shared_ptr<tensor::nn::Conv1d> tdnn, conv;
};

class MFA : public tensor::nn::Module {
 public:
  explicit MFA(int64_t channels);
  tensor::Array operator()(const tensor::Array& x) const;  // ReLU(conv(x))
  std::shared_ptr<tensor::nn::Conv1d> conv;
};

class SpeakerEncoder : public tensor::nn::Module {
 public:
  explicit SpeakerEncoder(int64_t embeddingDim);
  tensor::Array operator()(const tensor::Array& mel) const;  // [B, T, 128] → [B, embeddingDim]

  std::shared_ptr<tensor::nn::Conv1d> initialConv;
  std::shared_ptr<ECAPABlock> block1, block2, block3;
  std::shared_ptr<MFA> mfa;
  std::shared_ptr<AttentiveStatisticsPooling> asp;
  std::shared_ptr<tensor::nn::Conv1d> fc;
};

}  // namespace qwen3tts
