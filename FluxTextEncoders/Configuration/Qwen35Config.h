#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tensor::nn {
struct DecoderBlockSpec;
}

namespace fluxtext {

// Language half of a Qwen3.5 checkpoint: full-attention layers mixed with linear-attention
// (gated delta-net) layers, partial multimodal rotary embeddings.
struct Qwen35TextConfig {
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t headDim = 256;
  int64_t maxPositionEmbeddings = 262144;
  float rmsNormEps = 1e-6f;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  std::vector<std::string> layerTypes{};
  int64_t fullAttentionInterval = 4;
  int64_t linearConvKernelDim = 4;
  int64_t linearKeyHeadDim = 128;
  int64_t linearNumKeyHeads = 16;
  int64_t linearNumValueHeads = 32;
  int64_t linearValueHeadDim = 128;
  float ropeTheta = 1e7f;
  float partialRotaryFactor = 0.25f;
  std::vector<int64_t> mropeSectionSizes = {11, 11, 10};
  int64_t eosTokenId = 248044;

  // From "layer_types" where it covers the layer, else every fullAttentionInterval-th layer
  // is full attention. A layer the interval rule cannot place (interval 0) counts as full.
  bool isLinearLayer(int64_t layer) const;
  // headDim x partialRotaryFactor in 32-bit float, truncated. Throws DecodingError when the
  // product is not a representable integer.
  int64_t rotaryDim() const;
  // The sizes of its full-attention layers (and of every layer's MLP) as the decoder block takes them.
  tensor::nn::DecoderBlockSpec blockSpec() const;

  // Rejects an interval of 0 that some layer would need, and a rotary width that is not a
  // representable integer (invalidValue).
  static Qwen35TextConfig fromJson(const nlohmann::json& json);

  bool operator==(const Qwen35TextConfig&) const = default;
};

struct Qwen35VisionConfig {
  int64_t depth = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 4096;
  int64_t numHeads = 0;
  int64_t patchSize = 16;
  int64_t spatialMergeSize = 2;
  int64_t temporalPatchSize = 2;
  int64_t inChannels = 3;
  int64_t outHiddenSize = 2560;
  int64_t numPositionEmbeddings = 2304;

  static Qwen35VisionConfig fromJson(const nlohmann::json& json);

  bool operator==(const Qwen35VisionConfig&) const = default;
};

struct Qwen35Config {
  Qwen35TextConfig textConfig;
  Qwen35VisionConfig visionConfig;
  int64_t imageTokenId = 248056;
  int64_t videoTokenId = 248057;
  int64_t visionStartTokenId = 248053;
  int64_t visionEndTokenId = 248054;

  // Always nested: "text_config" and "vision_config" are both required.
  static Qwen35Config load(const std::string& path);
  static Qwen35Config fromJson(const nlohmann::json& json);

  bool operator==(const Qwen35Config&) const = default;
};

}  // namespace fluxtext
