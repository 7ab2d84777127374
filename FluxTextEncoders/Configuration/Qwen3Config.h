#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tensor::nn {
struct DecoderBlockSpec;
}

namespace fluxtext {

// Hyper-parameters of a Qwen3 language model (the FLUX.2 klein text encoder).
struct Qwen3TextConfig {
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  bool tieWordEmbeddings = false;
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  int64_t headDim = 0;

  // Without `headDim` the head width is hiddenSize / numAttentionHeads (truncated).
  // Throws DecodingError (invalidValue) when it must be derived from 0 heads.
  Qwen3TextConfig(int64_t vocabSize, int64_t hiddenSize, int64_t intermediateSize, int64_t numHiddenLayers,
                  int64_t numAttentionHeads, int64_t numKeyValueHeads, int64_t maxPositionEmbeddings, float rmsNormEps,
                  float ropeTheta, bool tieWordEmbeddings, std::string hiddenAct, bool attentionBias,
                  float attentionDropout, std::optional<int64_t> headDim = std::nullopt);

  // The sizes of its decoder layers as the decoder block takes them.
  tensor::nn::DecoderBlockSpec blockSpec() const;

  static const Qwen3TextConfig& qwen3_4B();
  static const Qwen3TextConfig& qwen3_8B();

  // Reads a config.json file; errors (DecodingError) are passed up, no fallback.
  static Qwen3TextConfig load(const std::string& path);
  // Rejects 0 attention heads (invalidValue).
  static Qwen3TextConfig fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const Qwen3TextConfig&) const = default;

 private:
  Qwen3TextConfig() = default;  // for decoding
};

struct Qwen3GenerationConfig {
  int64_t bosTokenId = 0;
  int64_t eosTokenId = 0;
  std::optional<int64_t> padTokenId;

  static const Qwen3GenerationConfig& qwen3Default();
  // Reads `directory` + "/generation_config.json".
  static Qwen3GenerationConfig load(const std::string& directory);
  static Qwen3GenerationConfig fromJson(const nlohmann::json& json);
  nlohmann::json toJson() const;

  bool operator==(const Qwen3GenerationConfig&) const = default;
};

// The language half of a Qwen3-VL checkpoint. Read only.
struct Qwen3VLTextConfig {
  int64_t vocabSize = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t numHiddenLayers = 0;
  int64_t numAttentionHeads = 0;
  int64_t numKeyValueHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  float rmsNormEps = 1e-6f;
  float ropeTheta = 1000000.0f;
  bool tieWordEmbeddings = false;
  std::string hiddenAct = "silu";
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  int64_t headDim = 128;
  std::vector<int64_t> mropeSectionSizes = {24, 20, 20};

  // The sizes of its decoder layers as the decoder block takes them.
  tensor::nn::DecoderBlockSpec blockSpec() const;

  static const Qwen3VLTextConfig& qwen3VL_4B();
  static const Qwen3VLTextConfig& qwen3VL_8B();

  // Nested "text_config" first, the flat top level second (only its error is reported). A nested
  // record without "tie_word_embeddings" (or with null) takes the top level's.
  static Qwen3VLTextConfig load(const std::string& path);
  static Qwen3VLTextConfig fromJson(const nlohmann::json& json);

  bool operator==(const Qwen3VLTextConfig&) const = default;
};

}  // namespace fluxtext
