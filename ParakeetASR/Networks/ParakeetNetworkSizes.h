#pragma once
// The sizes of the three Parakeet networks, as the "network" object of each compiled model folder
// holds them (snake_case keys; every key is required).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace parakeet {

// FastConformer encoder: striding subsampling convolutions, then conformer layers with
// relative-position self-attention.
struct EncoderSizes {
  int64_t melBins = 128;
  int64_t dModel = 1024;
  int64_t layers = 24;
  int64_t heads = 8;
  int64_t ffExpansion = 4;
  int64_t convKernel = 9;
  int64_t subsamplingFactor = 8;  // a power of two
  int64_t subsamplingChannels = 256;
  bool xscaling = true;      // scale the subsampled features by sqrt(dModel)
  bool useBias = true;       // biases of the attention, feed-forward and convolution-module layers
  int64_t maxFrames = 3000;  // longest mel input the folder declares

  int64_t headDim() const { return dModel / heads; }
  int64_t subsampledBins() const;  // mel bins after the striding convolutions
  // Encoder frames of `frames` mel frames (the striding convolutions' output length).
  int64_t subsampledLength(int64_t frames) const;

  static EncoderSizes fromJson(const nlohmann::json& j);  // throws std::invalid_argument
  nlohmann::json toJson() const;
};

// Prediction network: token embedding and an LSTM stack.
struct DecoderSizes {
  int64_t vocabSize = 8192;  // non-blank tokens; the embedding has vocabSize + 1 rows, blank last
  int64_t hidden = 640;
  int64_t layers = 2;

  static DecoderSizes fromJson(const nlohmann::json& j);
  nlohmann::json toJson() const;
};

// Joint network: encoder and prediction projections, activation, output over the tokens (blank
// last) followed by the duration logits.
struct JointSizes {
  int64_t encoderHidden = 1024;
  int64_t decoderHidden = 640;
  int64_t jointHidden = 640;
  int64_t vocabSize = 8192;
  int64_t durations = 5;
  std::string activation = "relu";  // relu, tanh or sigmoid

  static JointSizes fromJson(const nlohmann::json& j);
  nlohmann::json toJson() const;
};

}  // namespace parakeet
