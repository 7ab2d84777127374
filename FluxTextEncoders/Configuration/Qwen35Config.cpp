#include "FluxTextEncoders/Configuration/Qwen35Config.h"

#include <cmath>

#include "FluxTextEncoders/Utils/JsonDecoding.h"

namespace fluxtext {

bool Qwen35TextConfig::isLinearLayer(int64_t layer) const {
  if (layer >= 0 && static_cast<size_t>(layer) < layerTypes.size()) return layerTypes[layer] == "linear_attention";
  if (fullAttentionInterval == 0) return false;
  return (layer + 1) % fullAttentionInterval != 0;
}

int64_t Qwen35TextConfig::rotaryDim() const {
  float product = static_cast<float>(headDim) * partialRotaryFactor;
  if (!std::isfinite(product) || product >= 9.2233720368547758e18f || product <= -9.2233720368547758e18f)
    throw DecodingError(DecodingError::Kind::invalidValue, "partial_rotary_factor",
                        "The rotary width is not a representable integer");
  return static_cast<int64_t>(product);
}

Qwen35TextConfig Qwen35TextConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  Qwen35TextConfig c{
      json::requireInt(o, "vocab_size"),          json::requireInt(o, "hidden_size"),
      json::requireInt(o, "intermediate_size"),   json::requireInt(o, "num_hidden_layers"),
      json::requireInt(o, "num_attention_heads"), json::requireInt(o, "num_key_value_heads"),
  };
  c.headDim = json::decodeInt(o, "head_dim").value_or(c.headDim);
  c.maxPositionEmbeddings = json::decodeInt(o, "max_position_embeddings").value_or(c.maxPositionEmbeddings);
  c.rmsNormEps = json::decodeFloat(o, "rms_norm_eps").value_or(c.rmsNormEps);
  c.tieWordEmbeddings = json::decodeBool(o, "tie_word_embeddings").value_or(c.tieWordEmbeddings);
  c.attentionBias = json::decodeBool(o, "attention_bias").value_or(c.attentionBias);
  c.layerTypes = json::decodeStringList(o, "layer_types").value_or(c.layerTypes);
  c.fullAttentionInterval = json::decodeInt(o, "full_attention_interval").value_or(c.fullAttentionInterval);
  c.linearConvKernelDim = json::decodeInt(o, "linear_conv_kernel_dim").value_or(c.linearConvKernelDim);
  c.linearKeyHeadDim = json::decodeInt(o, "linear_key_head_dim").value_or(c.linearKeyHeadDim);
  c.linearNumKeyHeads = json::decodeInt(o, "linear_num_key_heads").value_or(c.linearNumKeyHeads);
  c.linearNumValueHeads = json::decodeInt(o, "linear_num_value_heads").value_or(c.linearNumValueHeads);
  c.linearValueHeadDim = json::decodeInt(o, "linear_value_head_dim").value_or(c.linearValueHeadDim);
  if (auto rope = json::decodeObject(o, "rope_parameters")) {
    c.ropeTheta = json::decodeFloat(*rope, "rope_theta").value_or(c.ropeTheta);
    c.partialRotaryFactor = json::decodeFloat(*rope, "partial_rotary_factor").value_or(c.partialRotaryFactor);
    c.mropeSectionSizes = json::decodeIntList(*rope, "mrope_section").value_or(c.mropeSectionSizes);
  }
  c.eosTokenId = json::decodeInt(o, "eos_token_id").value_or(c.eosTokenId);
  if (c.fullAttentionInterval == 0 && static_cast<int64_t>(c.layerTypes.size()) < c.numHiddenLayers)
    throw DecodingError(DecodingError::Kind::invalidValue, "full_attention_interval",
                        "\"full_attention_interval\" must not be 0 for layers outside \"layer_types\"");
  c.rotaryDim();
  return c;
}

Qwen35VisionConfig Qwen35VisionConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  Qwen35VisionConfig c{json::requireInt(o, "depth"), json::requireInt(o, "hidden_size")};
  c.intermediateSize = json::decodeInt(o, "intermediate_size").value_or(c.intermediateSize);
  c.numHeads = json::requireInt(o, "num_heads");
  c.patchSize = json::decodeInt(o, "patch_size").value_or(c.patchSize);
  c.spatialMergeSize = json::decodeInt(o, "spatial_merge_size").value_or(c.spatialMergeSize);
  c.temporalPatchSize = json::decodeInt(o, "temporal_patch_size").value_or(c.temporalPatchSize);
  c.inChannels = json::decodeInt(o, "in_channels").value_or(c.inChannels);
  c.outHiddenSize = json::decodeInt(o, "out_hidden_size").value_or(c.outHiddenSize);
  c.numPositionEmbeddings = json::decodeInt(o, "num_position_embeddings").value_or(c.numPositionEmbeddings);
  return c;
}

Qwen35Config Qwen35Config::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  Qwen35Config c{Qwen35TextConfig::fromJson(json::requireObjectKey(o, "text_config")),
                 Qwen35VisionConfig::fromJson(json::requireObjectKey(o, "vision_config"))};
  c.imageTokenId = json::decodeInt(o, "image_token_id").value_or(c.imageTokenId);
  c.videoTokenId = json::decodeInt(o, "video_token_id").value_or(c.videoTokenId);
  c.visionStartTokenId = json::decodeInt(o, "vision_start_token_id").value_or(c.visionStartTokenId);
  c.visionEndTokenId = json::decodeInt(o, "vision_end_token_id").value_or(c.visionEndTokenId);
  return c;
}

Qwen35Config Qwen35Config::load(const std::string& path) { return fromJson(json::readFile(path)); }

}  // namespace fluxtext
