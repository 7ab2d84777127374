#include "FluxTextEncoders/Configuration/MistralConfig.h"

#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"

namespace fluxtext {

const MistralTextConfig& MistralTextConfig::mistralSmall32() {
  static const MistralTextConfig preset{131072, 5120, 14336, 40, 32, 8, 131072, 1e-5f, 1000000.0f};
  return preset;
}

MistralTextConfig MistralTextConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  MistralTextConfig c{
      json::requireInt(o, "vocab_size"),
      json::requireInt(o, "hidden_size"),
      json::requireInt(o, "intermediate_size"),
      json::requireInt(o, "num_hidden_layers"),
      json::requireInt(o, "num_attention_heads"),
      json::requireInt(o, "num_key_value_heads"),
      json::requireInt(o, "max_position_embeddings"),
      json::requireFloat(o, "rms_norm_eps"),
      json::requireFloat(o, "rope_theta"),
  };
  c.tieWordEmbeddings = json::decodeBool(o, "tie_word_embeddings").value_or(false);
  c.hiddenAct = json::decodeString(o, "hidden_act").value_or("silu");
  c.attentionBias = json::decodeBool(o, "attention_bias").value_or(false);
  c.attentionDropout = json::decodeFloat(o, "attention_dropout").value_or(0.0f);
  c.mlpBias = json::decodeBool(o, "mlp_bias").value_or(false);
  c.headDim = json::decodeInt(o, "head_dim").value_or(128);
  c.slidingWindow = json::decodeInt(o, "sliding_window");
  c.llama4ScalingBeta = json::decodeFloat(o, "llama_4_scaling_beta").value_or(0.1f);
  c.originalMaxPositionEmbeddings = json::decodeInt(o, "original_max_position_embeddings").value_or(16384);
  return c;
}

nlohmann::json MistralTextConfig::toJson() const {
  nlohmann::json o = {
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
      {"mlp_bias", mlpBias},
      {"head_dim", headDim},
      {"llama_4_scaling_beta", llama4ScalingBeta},
      {"original_max_position_embeddings", originalMaxPositionEmbeddings},
  };
  if (slidingWindow) o["sliding_window"] = *slidingWindow;
  return o;
}

MistralTextConfig MistralTextConfig::load(const std::string& path) {
  // Reading is done apart from parsing so that a missing file stays an error.
  nlohmann::json parsed;
  bool parsedOk = true;
  try {
    parsed = json::readFile(path);
  } catch (const DecodingError& e) {
    if (e.kind() == DecodingError::Kind::unreadableFile) throw;
    parsedOk = false;
  }
  if (parsedOk) {
    try {
      return fromJson(parsed);
    } catch (const DecodingError&) {
      // Not a flat description; try the nested one.
    }
    if (parsed.is_object()) {
      auto it = parsed.find("text_config");
      if (it != parsed.end() && it->is_object()) return fromJson(*it);
    }
  }
  FluxDebug::log("Warning: Could not parse config.json, using default configuration");
  return mistralSmall32();
}

const MistralVisionConfig& MistralVisionConfig::defaultVision() {
  static const MistralVisionConfig preset{1024, 384, 14, 3, 24, 16, 4096};
  return preset;
}

MistralVisionConfig MistralVisionConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  return {
      json::requireInt(o, "hidden_size"),       json::requireInt(o, "image_size"),
      json::requireInt(o, "patch_size"),        json::requireInt(o, "num_channels"),
      json::requireInt(o, "num_hidden_layers"), json::requireInt(o, "num_attention_heads"),
      json::requireInt(o, "intermediate_size"),
  };
}

nlohmann::json MistralVisionConfig::toJson() const {
  return {
      {"hidden_size", hiddenSize},
      {"image_size", imageSize},
      {"patch_size", patchSize},
      {"num_channels", numChannels},
      {"num_hidden_layers", numHiddenLayers},
      {"num_attention_heads", numAttentionHeads},
      {"intermediate_size", intermediateSize},
  };
}

MistralConfig MistralConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  MistralConfig c{MistralTextConfig::fromJson(json::requireObjectKey(o, "text_config")), std::nullopt, ""};
  if (auto vision = json::decodeObject(o, "vision_config")) c.visionConfig = MistralVisionConfig::fromJson(*vision);
  c.modelType = json::requireString(o, "model_type");
  return c;
}

nlohmann::json MistralConfig::toJson() const {
  nlohmann::json o = {{"text_config", textConfig.toJson()}, {"model_type", modelType}};
  if (visionConfig) o["vision_config"] = visionConfig->toJson();
  return o;
}

MistralConfig MistralConfig::load(const std::string& directory) {
  auto parsed = json::readFile(directory + "/config.json");
  try {
    return {MistralTextConfig::fromJson(parsed), std::nullopt, "mistral"};
  } catch (const DecodingError&) {
    return fromJson(parsed);
  }
}

const GenerationConfig& GenerationConfig::mistralDefault() {
  static const GenerationConfig preset{1, 2, std::nullopt};
  return preset;
}

GenerationConfig GenerationConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  return {json::requireInt(o, "bos_token_id"), json::requireInt(o, "eos_token_id"), json::decodeInt(o, "pad_token_id")};
}

nlohmann::json GenerationConfig::toJson() const {
  nlohmann::json o = {{"bos_token_id", bosTokenId}, {"eos_token_id", eosTokenId}};
  if (padTokenId) o["pad_token_id"] = *padTokenId;
  return o;
}

GenerationConfig GenerationConfig::load(const std::string& directory) {
  return fromJson(json::readFile(directory + "/generation_config.json"));
}

}  // namespace fluxtext
