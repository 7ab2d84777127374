#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tensor::nn {
struct DecoderBlockSpec;
}

namespace fluxtext {

// Hyper-parameters of the Mistral text model, from a checkpoint's "config.json".
struct MistralTextConfig {
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 0.0f;
  float ropeTheta = 0.0f;
  bool tieWordEmbeddings = false;
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  bool mlpBias = false;
  int64_t headDim = 128;  // not derived from hiddenSize / numAttentionHeads
  std::optional<int64_t> slidingWindow{};
  float llama4ScalingBeta = 0.1f;
  int64_t originalMaxPositionEmbeddings = 16384;

  // The sizes of its decoder layers as the decoder block takes them.
  tensor::nn::DecoderBlockSpec blockSpec() const;

  static const MistralTextConfig& mistralSmall32();

  // Reads the file at `path`. The top-level keys are tried first, then a "text_config" object;
  // a file that holds neither yields the Mistral Small 3.2 preset after a warning line. An
  // unreadable file or an undecodable "text_config" is an error (DecodingError).
  static MistralTextConfig load(const std::string& path);
  static MistralTextConfig fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const MistralTextConfig&) const = default;
};

// Hyper-parameters of the Mistral vision tower; every key is required.
struct MistralVisionConfig {
  int64_t hiddenSize = 0;
  int64_t imageSize = 0;
  int64_t patchSize = 0;
  int64_t numChannels = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t intermediateSize = 0;

  static const MistralVisionConfig& defaultVision();
  static MistralVisionConfig fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const MistralVisionConfig&) const = default;
};

struct MistralConfig {
  MistralTextConfig textConfig;
  std::optional<MistralVisionConfig> visionConfig;
  std::string modelType;

  // Reads `directory` + "/config.json": a flat text description gives model type "mistral",
  // otherwise the nested form is decoded.
  static MistralConfig load(const std::string& directory);
  static MistralConfig fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const MistralConfig&) const = default;
};

// Special token ids of "generation_config.json".
struct GenerationConfig {
  int64_t bosTokenId = 0;
  int64_t eosTokenId = 0;
  std::optional<int64_t> padTokenId;

  static const GenerationConfig& mistralDefault();
  // Reads `directory` + "/generation_config.json".
  static GenerationConfig load(const std::string& directory);
  static GenerationConfig fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const GenerationConfig&) const = default;
};

}  // namespace fluxtext
