/*
 * Decodes the nested Qwen3.5 configuration and answers questions derived from it: which layers use
 * linear attention, how wide the rotary part is and what the decoder block needs.
 * Qwen35Config::load reads the file, and the outer table hands the two nested objects to the text
 * and vision decoders. After the text keys are read, fromJson checks rules that span several
 * fields, so a bad combination fails at load time and not while a model is being built. Records
 * filled in by hand skip those checks.
 */
#include "FluxTextEncoders/Configuration/Qwen35Config.h"

#include <cmath>

#include "FluxTextEncoders/Configuration/ConfigFields.h"
#include "FluxTextEncoders/Configuration/TextDecoderSpec.h"

namespace fluxtext {

bool Qwen35TextConfig::isLinearLayer(int64_t layer) const {
  // The sign is tested before the cast, since a negative index would become a huge unsigned one.
  // Any listed string other than "linear_attention" means full attention.
  if (layer >= 0 && static_cast<size_t>(layer) < layerTypes.size()) return layerTypes[layer] == "linear_attention";
  if (fullAttentionInterval == 0) return false;
  // Layers count from 0, so with an interval of 4 layers 0, 1 and 2 are linear and layer 3 is
  // full, then 4 to 6 are linear and 7 is full. The zero test above keeps this remainder from
  // dividing by zero.
  return (layer + 1) % fullAttentionInterval != 0;
}

int64_t Qwen35TextConfig::rotaryDim() const {
  float product = static_cast<float>(headDim) * partialRotaryFactor;
  // The limit is 2^63, the first float above the int64_t range. Converting NaN, infinity or a
  // value beyond the range to an integer is undefined behaviour, so the test must precede the
  // cast.
  if (!std::isfinite(product) || product >= 9.2233720368547758e18f || product <= -9.2233720368547758e18f)
    throw DecodingError::invalidValue("partial_rotary_factor", "The rotary width is not a representable integer");
  // The defaults give 256 x 0.25 = 64; a width of 250 would give 62.5 and be cut to 62.
  return static_cast<int64_t>(product);
}

tensor::nn::DecoderBlockSpec Qwen35TextConfig::blockSpec() const {
  tensor::nn::DecoderBlockSpec s = textDecoderSpec(*this);
  // These two switches are set here, after the shared sizes are filled in; they do not come from
  // the JSON.
  s.queryKeyNorms = true;
  s.outputGate = true;
  return s;
}

namespace {

using platform::ConfigSize;

const ConfigFields<Qwen35TextConfig>& textFields() {
  using C = Qwen35TextConfig;
  static const auto fields = decoderSizeFields<C>()
                                 .optional("head_dim", &C::headDim)
                                 .optional("max_position_embeddings", &C::maxPositionEmbeddings)
                                 .optional("rms_norm_eps", &C::rmsNormEps)
                                 .optional("tie_word_embeddings", &C::tieWordEmbeddings)
                                 .optional("attention_bias", &C::attentionBias)
                                 .optional("layer_types", &C::layerTypes)
                                 .optional("full_attention_interval", &C::fullAttentionInterval)
                                 .optional("linear_conv_kernel_dim", &C::linearConvKernelDim)
                                 .optional("linear_key_head_dim", &C::linearKeyHeadDim)
                                 .optional("linear_num_key_heads", &C::linearNumKeyHeads)
                                 .optional("linear_num_value_heads", &C::linearNumValueHeads)
                                 .optional("linear_value_head_dim", &C::linearValueHeadDim)
                                 .custom([](const nlohmann::json& o, C& c) {
                                   // The rotary settings live one level down, in their own object.
                                   // Without that object, the values already in the record stay.
                                   if (auto rope = json::decodeObject(o, "rope_parameters")) {
                                     static const auto ropeFields =
                                         ConfigFields<C>()
                                             .optional("rope_theta", &C::ropeTheta)
                                             .optional("partial_rotary_factor", &C::partialRotaryFactor)
                                             .optional("mrope_section", &C::mropeSectionSizes);
                                     // Decoding starts from the current record, not a fresh one,
                                     // because the result replaces all of c. A fresh record would
                                     // wipe the sizes and other keys read before this step.
                                     c = ropeFields.decode(*rope, c);
                                   }
                                 })
                                 .optional("eos_token_id", &C::eosTokenId);
  return fields;
}

const ConfigFields<Qwen35VisionConfig>& visionFields() {
  using C = Qwen35VisionConfig;
  // Depth, width and head count have no usable default and go through the size check; the optional
  // keys have defaults in the struct.
  static const auto fields = ConfigFields<C>()
                                 .size("depth", &C::depth, ConfigSize::kLayers)
                                 .size("hidden_size", &C::hiddenSize, ConfigSize::kWidth)
                                 .optional("intermediate_size", &C::intermediateSize)
                                 .size("num_heads", &C::numHeads, ConfigSize::kHeads)
                                 .optional("patch_size", &C::patchSize)
                                 .optional("spatial_merge_size", &C::spatialMergeSize)
                                 .optional("temporal_patch_size", &C::temporalPatchSize)
                                 .optional("in_channels", &C::inChannels)
                                 .optional("out_hidden_size", &C::outHiddenSize)
                                 .optional("num_position_embeddings", &C::numPositionEmbeddings);
  return fields;
}

const ConfigFields<Qwen35Config>& outerFields() {
  using C = Qwen35Config;
  static const auto fields = ConfigFields<C>()
                                 .custom([](const nlohmann::json& o, C& c) {
                                   // Both objects are required. The text half is decoded first, so
                                   // its error wins when both are bad.
                                   c.textConfig = Qwen35TextConfig::fromJson(json::requireObjectKey(o, "text_config"));
                                   c.visionConfig =
                                       Qwen35VisionConfig::fromJson(json::requireObjectKey(o, "vision_config"));
                                 })
                                 .optional("image_token_id", &C::imageTokenId)
                                 .optional("video_token_id", &C::videoTokenId)
                                 .optional("vision_start_token_id", &C::visionStartTokenId)
                                 .optional("vision_end_token_id", &C::visionEndTokenId);
  return fields;
}

}  // namespace

Qwen35TextConfig Qwen35TextConfig::fromJson(const nlohmann::json& value) {
  Qwen35TextConfig c = textFields().decode(value, Qwen35TextConfig{});
  // An interval of 0 is accepted only if "layer_types" covers the whole stack. With 32 layers and
  // 24 entries, layers 24 to 31 would have no rule, so the record is rejected; with 32 entries it
  // passes.
  if (c.fullAttentionInterval == 0 && static_cast<int64_t>(c.layerTypes.size()) < c.numHiddenLayers)
    throw DecodingError::invalidValue("full_attention_interval",
                                      "\"full_attention_interval\" must not be 0 for layers outside \"layer_types\"");
  // Called only for its exception; the width is computed again when needed. This makes a bad
  // factor fail during decoding.
  c.rotaryDim();
  return c;
}

Qwen35VisionConfig Qwen35VisionConfig::fromJson(const nlohmann::json& value) {
  return visionFields().decode(value, Qwen35VisionConfig{});
}

Qwen35Config Qwen35Config::fromJson(const nlohmann::json& value) { return outerFields().decode(value, Qwen35Config{}); }

Qwen35Config Qwen35Config::load(const std::string& path) { return fromJson(json::readFile(path)); }

}  // namespace fluxtext
