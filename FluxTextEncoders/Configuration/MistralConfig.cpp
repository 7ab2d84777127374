/*
 * Turns Mistral JSON descriptions into plain config records and back, and holds built-in presets.
 * The text and vision records each go through one key table that serves both decoding and
 * encoding, so the two directions name the same keys. MistralConfig nests those records by hand,
 * and its load accepts a flat or a nested layout. The two load functions that try layouts treat
 * only decoding errors as a reason to go on; other errors leave at once.
 */
#include "FluxTextEncoders/Configuration/MistralConfig.h"

#include "FluxTextEncoders/Configuration/ConfigFields.h"
#include "FluxTextEncoders/Configuration/TextDecoderSpec.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"

namespace fluxtext {

const MistralTextConfig& MistralTextConfig::mistralSmall32() {
  // Values are matched to fields by position, so reordering the struct's integer fields would
  // still compile but shift the numbers. Fields after ropeTheta keep their in-class defaults: the
  // head width stays 128, although 5120 / 32 would give 160.
  static const MistralTextConfig preset{131072, 5120, 14336, 40, 32, 8, 131072, 1e-5f, 1000000.0f};
  return preset;
}

tensor::nn::DecoderBlockSpec MistralTextConfig::blockSpec() const {
  tensor::nn::DecoderBlockSpec s = textDecoderSpec(*this);
  // mlpBias is copied on top of the spec shared with the other text models.
  s.mlpBias = mlpBias;
  return s;
}

namespace {

using platform::ConfigSize;

const ConfigFields<MistralTextConfig>& textFields() {
  using C = MistralTextConfig;
  // Built once, on first use, then shared by fromJson and toJson. A key added here is therefore
  // both read and written.
  static const auto fields = decoderSizeFields<C>()
                                 .size("max_position_embeddings", &C::maxPositionEmbeddings, ConfigSize::kPositions)
                                 .required("rms_norm_eps", &C::rmsNormEps)
                                 .required("rope_theta", &C::ropeTheta)
                                 .optional("tie_word_embeddings", &C::tieWordEmbeddings)
                                 .optional("hidden_act", &C::hiddenAct)
                                 .optional("attention_bias", &C::attentionBias)
                                 .optional("attention_dropout", &C::attentionDropout)
                                 .optional("mlp_bias", &C::mlpBias)
                                 .optional("head_dim", &C::headDim)
                                 .optional("sliding_window", &C::slidingWindow)
                                 .optional("llama_4_scaling_beta", &C::llama4ScalingBeta)
                                 .optional("original_max_position_embeddings", &C::originalMaxPositionEmbeddings);
  return fields;
}

const ConfigFields<MistralVisionConfig>& visionFields() {
  using C = MistralVisionConfig;
  static const auto fields = ConfigFields<C>()
                                 .size("hidden_size", &C::hiddenSize, ConfigSize::kWidth)
                                 .size("image_size", &C::imageSize, ConfigSize::kPositions)
                                 .size("patch_size", &C::patchSize, ConfigSize::kWidth)
                                 .size("num_channels", &C::numChannels, ConfigSize::kWidth)
                                 .size("num_hidden_layers", &C::numHiddenLayers, ConfigSize::kLayers)
                                 .size("num_attention_heads", &C::numAttentionHeads, ConfigSize::kHeads)
                                 .size("intermediate_size", &C::intermediateSize, ConfigSize::kWidth);
  return fields;
}

}  // namespace

MistralTextConfig MistralTextConfig::fromJson(const nlohmann::json& value) {
  return textFields().decode(value, MistralTextConfig{});
}

nlohmann::json MistralTextConfig::toJson() const { return textFields().encode(*this); }

MistralTextConfig MistralTextConfig::load(const std::string& path) {
  // Reading is done apart from parsing so that a missing file stays an error.
  nlohmann::json parsed;
  bool parsedOk = true;
  try {
    parsed = json::readFile(path);
  } catch (const FluxEncoderError& e) {
    // Content that was read but cannot be parsed leads to the preset; an unreadable file or an
    // error of another kind goes to the caller.
    if (!e.decoding() || e.kind() == FluxEncoderError::Kind::unreadableFile) throw;
    parsedOk = false;
  }
  if (parsedOk) {
    try {
      return fromJson(parsed);
    } catch (const FluxEncoderError& e) {
      // Not a flat description; try the nested one.
      if (!e.decoding()) throw;
    }
    if (parsed.is_object()) {
      // This decode sits outside the try block, so an error inside a nested object reaches the
      // caller instead of being hidden by the preset. A "text_config" that is missing or not an
      // object, such as null, falls through to the preset.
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
  return visionFields().decode(value, MistralVisionConfig{});
}

nlohmann::json MistralVisionConfig::toJson() const { return visionFields().encode(*this); }

MistralConfig MistralConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  // The text record comes first, so its error is the one reported when several keys are bad.
  // "vision_config" may be absent, while "model_type" must be present.
  MistralConfig c{MistralTextConfig::fromJson(json::requireObjectKey(o, "text_config")), std::nullopt, ""};
  if (auto vision = json::decodeObject(o, "vision_config")) c.visionConfig = MistralVisionConfig::fromJson(*vision);
  c.modelType = json::requireString(o, "model_type");
  return c;
}

nlohmann::json MistralConfig::toJson() const {
  nlohmann::json o = {{"text_config", textConfig.toJson()}, {"model_type", modelType}};
  // A model without a vision part omits the key rather than writing null.
  if (visionConfig) o["vision_config"] = visionConfig->toJson();
  return o;
}

MistralConfig MistralConfig::load(const std::string& directory) {
  auto parsed = json::readFile(directory + "/config.json");
  try {
    // Once the top level decodes as a text record, the result has no vision part and a fixed model
    // type, whatever the file says under "vision_config" or "model_type".
    return {MistralTextConfig::fromJson(parsed), std::nullopt, "mistral"};
  } catch (const FluxEncoderError& e) {
    if (!e.decoding()) throw;
    // When both layouts fail, the caller sees the error of the nested attempt.
    return fromJson(parsed);
  }
}

const GenerationConfig& GenerationConfig::mistralDefault() {
  static const GenerationConfig preset{1, 2, std::nullopt};
  return preset;
}

GenerationConfig GenerationConfig::fromJson(const nlohmann::json& value) {
  return specialTokenFields<GenerationConfig>().decode(value, GenerationConfig{});
}

nlohmann::json GenerationConfig::toJson() const { return specialTokenFields<GenerationConfig>().encode(*this); }

GenerationConfig GenerationConfig::load(const std::string& directory) {
  // Errors pass to the caller; mistralDefault is not used as a substitute.
  return fromJson(json::readFile(directory + "/generation_config.json"));
}

}  // namespace fluxtext
