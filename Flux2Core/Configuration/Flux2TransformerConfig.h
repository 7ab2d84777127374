#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace flux2 {

// Hyper-parameters of a FLUX.2 diffusion transformer; decoded from "config.json" where the
// defaults (the dev preset) fill every missing or null key.
struct Flux2TransformerConfig {
  int64_t patchSize = 1;
  int64_t inChannels = 128;
  int64_t outChannels = 128;
  int64_t numLayers = 8;         // double-stream (joint) blocks
  int64_t numSingleLayers = 48;  // single-stream blocks
  int64_t attentionHeadDim = 128;
  int64_t numAttentionHeads = 48;
  int64_t jointAttentionDim = 15360;  // width of the text embeddings fed in
  int64_t pooledProjectionDim = 768;
  bool guidanceEmbeds = true;
  std::vector<int64_t> axesDimsRope = {32, 32, 32, 32};
  float ropeTheta = 2000.0f;
  float mlpRatio = 3.0f;
  std::string activationFunction = "silu";

  static const Flux2TransformerConfig& flux2Dev();
  static const Flux2TransformerConfig& klein4B();
  static const Flux2TransformerConfig& klein9B();

  int64_t innerDim() const { return attentionHeadDim * numAttentionHeads; }

  // Throws fluxtext::DecodingError for an unreadable file, non-object content or a
  // wrong-typed value (naming the first such key in field order).
  static Flux2TransformerConfig load(const std::string& path);
  static Flux2TransformerConfig fromJson(const nlohmann::json& json);
  // The sizes of a Diffusers configuration beside a transformer's weights (`location`/config.json
  // with "num_layers"), else `preset`: a single-file checkpoint has none.
  static Flux2TransformerConfig ofWeights(const std::filesystem::path& location, const Flux2TransformerConfig& preset);
  nlohmann::json toJson() const;

  std::string description() const;

  bool operator==(const Flux2TransformerConfig&) const = default;
};

}  // namespace flux2
