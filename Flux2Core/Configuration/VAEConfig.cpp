/*
 * Reads, checks, writes and prints the shape of a VAE. Parsing starts from a default-constructed
 * config and replaces the fields whose keys are present, so the member defaults double as the
 * fallback values. Size checks run after all fields are decoded and before the config is returned.
 * The decoder widths stay optional throughout, which keeps "mirrors the encoder" distinct from an
 * explicit list.
 */
#include "Flux2Core/Configuration/VAEConfig.h"

#include "FluxTextEncoders/Utils/JsonDecoding.h"
#include "Platform/Json/ConfigSize.h"

namespace flux2 {

namespace json = fluxtext::json;

namespace {

// Gives "[128, 256]" for two values and "[]" for none.
std::string listText(const std::vector<int64_t>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

}  // namespace

// The preset is the plain defaults. It is built once, on first call, and shared by reference for
// the rest of the program.
const VAEConfig& VAEConfig::flux2Dev() {
  static const VAEConfig preset{};
  return preset;
}

// Differs from the defaults in the decoder widths alone, so the encoder keeps 128, 256, 512, 512.
const VAEConfig& VAEConfig::flux2SmallDecoder() {
  static const VAEConfig preset = [] {
    VAEConfig c;
    c.decoderBlockOutChannels = std::vector<int64_t>{96, 192, 384, 384};
    return c;
  }();
  return preset;
}

VAEConfig VAEConfig::load(const std::string& path) { return fromJson(json::readFile(path)); }

VAEConfig VAEConfig::fromJson(const nlohmann::json& value) {
  const auto& o = json::requireObject(value);
  VAEConfig c;
  c.inChannels = json::decodeInt(o, "in_channels").value_or(c.inChannels);
  c.outChannels = json::decodeInt(o, "out_channels").value_or(c.outChannels);
  c.latentChannels = json::decodeInt(o, "latent_channels").value_or(c.latentChannels);
  c.blockOutChannels = json::decodeIntList(o, "block_out_channels").value_or(c.blockOutChannels);
  // No value_or here: an absent list must stay absent, since isSmallDecoder tests for presence and
  // effectiveDecoderChannels falls back to the encoder widths.
  c.decoderBlockOutChannels = json::decodeIntList(o, "decoder_block_out_channels");
  c.layersPerBlock = json::decodeInt(o, "layers_per_block").value_or(c.layersPerBlock);
  c.activationFunction = json::decodeString(o, "act_fn").value_or(c.activationFunction);
  c.normEps = json::decodeFloat(o, "norm_eps").value_or(c.normEps);
  c.normNumGroups = json::decodeInt(o, "norm_num_groups").value_or(c.normNumGroups);
  c.scalingFactor = json::decodeFloat(o, "scaling_factor").value_or(c.scalingFactor);
  c.useBatchNorm = json::decodeBool(o, "use_batch_norm").value_or(c.useBatchNorm);
  // Not read from the JSON, and toJson does not write it either, so a round trip restores (2, 2)
  // whatever the member held.
  c.patchSize = {2, 2};
  // The encoder's and decoder's blocks are built from these before a weight is read.
  using platform::ConfigSize;
  // The merged values are checked, so defaults go through the same limits as values from the file.
  // Each key is passed along with its value to identify the field.
  json::boundedSize("in_channels", c.inChannels, ConfigSize::kWidth);
  json::boundedSize("out_channels", c.outChannels, ConfigSize::kWidth);
  json::boundedSize("latent_channels", c.latentChannels, ConfigSize::kWidth);
  json::boundedSizes("block_out_channels", c.blockOutChannels, ConfigSize::kWidth);
  if (c.decoderBlockOutChannels)
    json::boundedSizes("decoder_block_out_channels", *c.decoderBlockOutChannels, ConfigSize::kWidth);
  json::boundedSize("layers_per_block", c.layersPerBlock, ConfigSize::kLayers);
  json::boundedSize("norm_num_groups", c.normNumGroups, ConfigSize::kHeads);
  return c;
}

nlohmann::ordered_json VAEConfig::toJson() const {
  // An ordered_json object keeps insertion order, so the order of these assignments is the order
  // of the keys in the output.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["in_channels"] = inChannels;
  o["out_channels"] = outChannels;
  o["latent_channels"] = latentChannels;
  o["block_out_channels"] = blockOutChannels;
  if (decoderBlockOutChannels) o["decoder_block_out_channels"] = *decoderBlockOutChannels;
  o["layers_per_block"] = layersPerBlock;
  o["act_fn"] = activationFunction;
  o["norm_eps"] = normEps;
  o["norm_num_groups"] = normNumGroups;
  o["scaling_factor"] = scalingFactor;
  o["use_batch_norm"] = useBatchNorm;
  return o;
}

// Prints the effective decoder widths, so a config without its own decoder list shows the
// encoder's list twice.
std::string VAEConfig::description() const {
  return "VAEConfig(\n    channels: " + std::to_string(inChannels) + " -> latent " + std::to_string(latentChannels) +
         " -> " + std::to_string(outChannels) + ",\n    encoder: " + listText(blockOutChannels) +
         ",\n    decoder: " + listText(effectiveDecoderChannels()) +
         ",\n    batchNorm: " + (useBatchNorm ? "true" : "false") + ",\n    patch: (" +
         std::to_string(patchSize.first) + ", " + std::to_string(patchSize.second) + ")\n)";
}

}  // namespace flux2
