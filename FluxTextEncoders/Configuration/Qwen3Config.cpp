#include "FluxTextEncoders/Configuration/Qwen3Config.h"

#include "FluxTextEncoders/Utils/JsonDecoding.h"

namespace fluxtext {

Qwen3TextConfig::Qwen3TextConfig(int64_t vocabSize, int64_t hiddenSize, int64_t intermediateSize,
                                 int64_t numHiddenLayers, int64_t numAttentionHeads, int64_t numKeyValueHeads,
                                 int64_t maxPositionEmbeddings, float rmsNormEps, float ropeTheta,
                                 bool tieWordEmbeddings, std::string hiddenAct, bool attentionBias,
                                 float attentionDropout, std::optional<int64_t> headDim)
    : vocabSize(vocabSize),
      hiddenSize(hiddenSize),
      intermediateSize(intermediateSize),
      numHiddenLayers(numHiddenLayers),
      numAttentionHeads(numAttentionHeads),
      numKeyValueHeads(numKeyValueHeads),
      maxPositionEmbeddings(maxPositionEmbeddings),
      rmsNormEps(rmsNormEps),
      ropeTheta(ropeTheta),
      tieWordEmbeddings(tieWordEmbeddings),
      hiddenAct(std::move(hiddenAct)),
      attentionBias(attentionBias),
      attentionDropout(attentionDropout) {
  if (headDim) {
    this->headDim = *headDim;
  } else {
    if (numAttentionHeads == 0)
      throw DecodingError(DecodingError::Kind::invalidValue, "num_attention_heads",
                          "The head width cannot be derived from 0 attention heads");
    this->headDim = hiddenSize / numAttentionHeads;
  }
}

const Qwen3TextConfig& Qwen3TextConfig::qwen3_4B() {
  static const Qwen3TextConfig preset(151936, 2560, 9216, 36, 32, 8, 40960, 1e-6f, 1000000.0f, true, "silu", false,
                                      0.0f, 80);
  return preset;
}

const Qwen3TextConfig& Qwen3TextConfig::qwen3_8B() {
  static const Qwen3TextConfig preset(151936, 4096, 12288, 36, 32, 8, 131072, 1e-6f, 1000000.0f, true, "silu", false,
                                      0.0f, 128);
  return preset;
}

Qwen3TextConfig Qwen3TextConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  auto vocab = json::requireInt(o, "vocab_size");
  auto hidden = json::requireInt(o, "hidden_size");
  auto intermediate = json::requireInt(o, "intermediate_size");
  auto layers = json::requireInt(o, "num_hidden_layers");
  auto heads = json::requireInt(o, "num_attention_heads");
  auto kvHeads = json::requireInt(o, "num_key_value_heads");
  auto maxPositions = json::requireInt(o, "max_position_embeddings");
  auto eps = json::decodeFloat(o, "rms_norm_eps").value_or(1e-6f);
  auto theta = json::decodeFloat(o, "rope_theta").value_or(1000000.0f);
  auto tie = json::decodeBool(o, "tie_word_embeddings").value_or(false);
  auto act = json::decodeString(o, "hidden_act").value_or("silu");
  auto bias = json::decodeBool(o, "attention_bias").value_or(false);
  auto dropout = json::decodeFloat(o, "attention_dropout").value_or(0.0f);
  auto headDim = json::decodeInt(o, "head_dim");
  // 0 heads is no valid Qwen3 model, even with an explicit head width.
  if (heads == 0)
    throw DecodingError(DecodingError::Kind::invalidValue, "num_attention_heads",
                        "\"num_attention_heads\" must not be 0");
  return Qwen3TextConfig(vocab, hidden, intermediate, layers, heads, kvHeads, maxPositions, eps, theta, tie, act, bias,
                         dropout, headDim);
}

nlohmann::json Qwen3TextConfig::toJson() const {
  return {
      {"vocab_size", vocabSize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"num_hidden_layers", numHiddenLayers},
      {"num_attention_heads", numAttentionHeads},
      {"num_key_value_heads", numKeyValueHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"hidden_act", hiddenAct},
      {"attention_bias", attentionBias},
      {"attention_dropout", attentionDropout},
      {"head_dim", headDim},
  };
}

Qwen3TextConfig Qwen3TextConfig::load(const std::string& path) { return fromJson(json::readFile(path)); }

const Qwen3GenerationConfig& Qwen3GenerationConfig::qwen3Default() {
  static const Qwen3GenerationConfig preset{151643, 151645, 151643};
  return preset;
}

Qwen3GenerationConfig Qwen3GenerationConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  return {json::requireInt(o, "bos_token_id"), json::requireInt(o, "eos_token_id"), json::decodeInt(o, "pad_token_id")};
}

nlohmann::json Qwen3GenerationConfig::toJson() const {
  nlohmann::json o = {{"bos_token_id", bosTokenId}, {"eos_token_id", eosTokenId}};
  if (padTokenId) o["pad_token_id"] = *padTokenId;
  return o;
}

Qwen3GenerationConfig Qwen3GenerationConfig::load(const std::string& directory) {
  return fromJson(json::readFile(directory + "/generation_config.json"));
}

const Qwen3VLTextConfig& Qwen3VLTextConfig::qwen3VL_4B() {
  static const Qwen3VLTextConfig preset{151936,     2560, 9728,   36,    32,   8,   262144,      1e-6f,
                                        5000000.0f, true, "silu", false, 0.0f, 128, {24, 20, 20}};
  return preset;
}

const Qwen3VLTextConfig& Qwen3VLTextConfig::qwen3VL_8B() {
  static const Qwen3VLTextConfig preset{151936,     4096, 12288,  36,    32,   8,   262144,      1e-6f,
                                        5000000.0f, true, "silu", false, 0.0f, 128, {24, 20, 20}};
  return preset;
}

Qwen3VLTextConfig Qwen3VLTextConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  Qwen3VLTextConfig c{
      json::requireInt(o, "vocab_size"),
      json::requireInt(o, "hidden_size"),
      json::requireInt(o, "intermediate_size"),
      json::requireInt(o, "num_hidden_layers"),
      json::requireInt(o, "num_attention_heads"),
      json::requireInt(o, "num_key_value_heads"),
      json::requireInt(o, "max_position_embeddings"),
  };
  c.rmsNormEps = json::decodeFloat(o, "rms_norm_eps").value_or(1e-6f);
  c.ropeTheta = json::decodeFloat(o, "rope_theta").value_or(1000000.0f);
  c.tieWordEmbeddings = json::decodeBool(o, "tie_word_embeddings").value_or(false);
  c.hiddenAct = json::decodeString(o, "hidden_act").value_or("silu");
  c.attentionBias = json::decodeBool(o, "attention_bias").value_or(false);
  c.attentionDropout = json::decodeFloat(o, "attention_dropout").value_or(0.0f);
  c.headDim = json::decodeInt(o, "head_dim").value_or(128);
  if (auto scaling = json::decodeObject(o, "rope_scaling")) {
    if (auto section = json::decodeIntList(*scaling, "mrope_section")) c.mropeSectionSizes = *section;
  }
  return c;
}

Qwen3VLTextConfig Qwen3VLTextConfig::load(const std::string& path) {
  auto parsed = json::readFile(path);
  try {
    const auto& o = json::requireObject(parsed);
    return fromJson(json::requireObjectKey(o, "text_config"));
  } catch (const DecodingError&) {
    return fromJson(parsed);
  }
}

}  // namespace fluxtext
