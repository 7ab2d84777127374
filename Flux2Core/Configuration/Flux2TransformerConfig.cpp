/*
 * Supplies transformer sizes, as built-in presets or decoded from JSON, and writes them back as
 * JSON or readable text. load() and ofWeights() both go through fromJson(), which starts from the
 * default values, overwrites what the file gives and checks the result before returning it. They
 * differ on failure: load() passes errors on, while ofWeights() falls back to the caller's preset
 * when it finds no usable config.json.
 */
#include "Flux2Core/Configuration/Flux2TransformerConfig.h"

#include <numeric>

#include "Flux2Core/Utils/Flux2Debug.h"
#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Json/ConfigSize.h"

namespace flux2 {

namespace json = fluxtext::json;

// The member defaults are this preset, so changing one also changes what fromJson() fills in for
// absent keys. The width is 48 * 128 = 6144.
const Flux2TransformerConfig& Flux2TransformerConfig::flux2Dev() {
  static const Flux2TransformerConfig preset{};
  return preset;
}

// Fields not set here keep the dev values, among them the head size, so the width is 24 * 128 =
// 3072. The static is built once, on the first call, and the returned reference stays valid
// afterwards.
const Flux2TransformerConfig& Flux2TransformerConfig::klein4B() {
  static const Flux2TransformerConfig preset = [] {
    Flux2TransformerConfig c;
    c.numLayers = 5;
    c.numSingleLayers = 20;
    c.numAttentionHeads = 24;
    c.jointAttentionDim = 7680;
    c.guidanceEmbeds = false;
    return c;
  }();
  return preset;
}

// Built the same way, with 32 heads of 128 for a width of 4096.
const Flux2TransformerConfig& Flux2TransformerConfig::klein9B() {
  static const Flux2TransformerConfig preset = [] {
    Flux2TransformerConfig c;
    c.numLayers = 8;
    c.numSingleLayers = 24;
    c.numAttentionHeads = 32;
    c.jointAttentionDim = 12288;
    c.guidanceEmbeds = false;
    return c;
  }();
  return preset;
}

Flux2TransformerConfig Flux2TransformerConfig::load(const std::string& path) { return fromJson(json::readFile(path)); }

Flux2TransformerConfig Flux2TransformerConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  Flux2TransformerConfig c;
  // Field order, so the first wrong-typed key in that order is the one reported.
  c.patchSize = json::decodeInt(o, "patch_size").value_or(c.patchSize);
  c.inChannels = json::decodeInt(o, "in_channels").value_or(c.inChannels);
  c.outChannels = json::decodeInt(o, "out_channels").value_or(c.outChannels);
  c.numLayers = json::decodeInt(o, "num_layers").value_or(c.numLayers);
  c.numSingleLayers = json::decodeInt(o, "num_single_layers").value_or(c.numSingleLayers);
  c.attentionHeadDim = json::decodeInt(o, "attention_head_dim").value_or(c.attentionHeadDim);
  c.numAttentionHeads = json::decodeInt(o, "num_attention_heads").value_or(c.numAttentionHeads);
  c.jointAttentionDim = json::decodeInt(o, "joint_attention_dim").value_or(c.jointAttentionDim);
  c.pooledProjectionDim = json::decodeInt(o, "pooled_projection_dim").value_or(c.pooledProjectionDim);
  c.guidanceEmbeds = json::decodeBool(o, "guidance_embeds").value_or(c.guidanceEmbeds);
  c.axesDimsRope = json::decodeIntList(o, "axes_dims_rope").value_or(c.axesDimsRope);
  c.ropeTheta = json::decodeFloat(o, "rope_theta").value_or(c.ropeTheta);
  c.mlpRatio = json::decodeFloat(o, "mlp_ratio").value_or(c.mlpRatio);
  c.activationFunction = json::decodeString(o, "activation_function").value_or(c.activationFunction);
  // The blocks and the rotary tables are built from these before a weight is read.
  using platform::ConfigSize;
  json::boundedSize("patch_size", c.patchSize, ConfigSize::kLayers);
  json::boundedSize("in_channels", c.inChannels, ConfigSize::kWidth);
  json::boundedSize("out_channels", c.outChannels, ConfigSize::kWidth);
  json::boundedSize("num_layers", c.numLayers, ConfigSize::kLayers, 0);
  json::boundedSize("num_single_layers", c.numSingleLayers, ConfigSize::kLayers, 0);
  json::boundedSize("attention_head_dim", c.attentionHeadDim, ConfigSize::kWidth);
  json::boundedSize("num_attention_heads", c.numAttentionHeads, ConfigSize::kHeads);
  json::boundedSize("joint_attention_dim", c.jointAttentionDim, ConfigSize::kWidth);
  json::boundedSize("pooled_projection_dim", c.pooledProjectionDim, ConfigSize::kWidth);
  // The default axes add up to 4 * 32 = 128, so a file that sets attention_head_dim to 64 and
  // leaves out axes_dims_rope is refused by the sum check below.
  json::boundedSizes("axes_dims_rope", c.axesDimsRope, ConfigSize::kWidth);
  // The rotary axes split one head between them.
  if (std::accumulate(c.axesDimsRope.begin(), c.axesDimsRope.end(), int64_t{0}) != c.attentionHeadDim)
    throw fluxtext::DecodingError::invalidValue(
        "axes_dims_rope", "configuration key \"axes_dims_rope\" does not add up to attention_head_dim (" +
                              std::to_string(c.attentionHeadDim) + ")");
  return c;
}

Flux2TransformerConfig Flux2TransformerConfig::ofWeights(const std::filesystem::path& location,
                                                         const Flux2TransformerConfig& preset) {
  const std::filesystem::path file = location / "config.json";
  std::error_code ec;
  // With an error code, a failed lookup counts as no file and gives the preset instead of
  // throwing.
  if (!std::filesystem::exists(file, ec)) return preset;
  // Parsing runs with exceptions off: an unreadable file becomes empty text, and empty or
  // malformed text becomes a discarded value, which is not an object and so leads to the preset.
  const nlohmann::json value =
      nlohmann::json::parse(platform::files::InputFile::tryReadText(file).value_or(""), nullptr, false);
  if (!value.is_object() || !value.contains("num_layers")) return preset;
  // From here on errors do reach the caller: a wrong-typed value throws. Keys the file leaves out
  // take the dev defaults, not those of the preset argument, so a file with num_layers alone gets
  // 48 heads even when klein4B() was passed in.
  const Flux2TransformerConfig config = fromJson(value);
  Flux2Debug::info("Transformer configuration from config.json (" + std::to_string(config.numLayers) + " double + " +
                   std::to_string(config.numSingleLayers) + " single blocks, width " +
                   std::to_string(config.innerDim()) + ")");
  return config;
}

nlohmann::json Flux2TransformerConfig::toJson() const {
  // A braced list of pairs that each start with a string becomes a JSON object. The keys are the
  // ones fromJson() reads, so a new field has to be added in both places to survive a round trip.
  return {
      {"patch_size", patchSize},
      {"in_channels", inChannels},
      {"out_channels", outChannels},
      {"num_layers", numLayers},
      {"num_single_layers", numSingleLayers},
      {"attention_head_dim", attentionHeadDim},
      {"num_attention_heads", numAttentionHeads},
      {"joint_attention_dim", jointAttentionDim},
      {"pooled_projection_dim", pooledProjectionDim},
      {"guidance_embeds", guidanceEmbeds},
      {"axes_dims_rope", axesDimsRope},
      {"rope_theta", ropeTheta},
      {"mlp_ratio", mlpRatio},
      {"activation_function", activationFunction},
  };
}

// A summary, not a dump: fields such as guidanceEmbeds and mlpRatio do not appear, so two unequal
// configurations can read the same.
std::string Flux2TransformerConfig::description() const {
  std::string rope = "[";
  for (size_t i = 0; i < axesDimsRope.size(); ++i) {
    if (i) rope += ", ";
    rope += std::to_string(axesDimsRope[i]);
  }
  rope += "]";
  return "Flux2TransformerConfig(\n    layers: " + std::to_string(numLayers) + " double + " +
         std::to_string(numSingleLayers) + " single,\n    heads: " + std::to_string(numAttentionHeads) + " \u00d7 " +
         std::to_string(attentionHeadDim) + " = " + std::to_string(innerDim()) +
         ",\n    jointDim: " + std::to_string(jointAttentionDim) + ",\n    rope: " + rope +
         " \u03b8=" + json::formatFloat(ropeTheta) + "\n)";
}

}  // namespace flux2
