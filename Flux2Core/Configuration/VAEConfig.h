#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flux2 {

// Shape of a FLUX.2 VAE, as read from a VAE folder's "config.json".
struct VAEConfig {
  int64_t inChannels = 3;
  int64_t outChannels = 3;
  int64_t latentChannels = 32;
  std::vector<int64_t> blockOutChannels = {128, 256, 512, 512};
  // Stage widths of a lighter decoder; absent means the decoder mirrors the encoder.
  std::optional<std::vector<int64_t>> decoderBlockOutChannels;
  int64_t layersPerBlock = 2;
  std::string activationFunction = "silu";
  float normEps = 1e-6f;
  int64_t normNumGroups = 32;
  float scalingFactor = 0.18215f;
  bool useBatchNorm = true;
  std::pair<int64_t, int64_t> patchSize = {2, 2};

  static const VAEConfig& flux2Dev();
  static const VAEConfig& flux2SmallDecoder();

  const std::vector<int64_t>& effectiveDecoderChannels() const {
    return decoderBlockOutChannels ? *decoderBlockOutChannels : blockOutChannels;
  }
  bool isSmallDecoder() const { return decoderBlockOutChannels.has_value(); }

  // Throws fluxtext::DecodingError (unreadable file, non-object, wrong-typed value).
  static VAEConfig load(const std::string& path);
  // Every key optional; the patch size is always (2, 2).
  static VAEConfig fromJson(const nlohmann::json& json);
  nlohmann::ordered_json toJson() const;  // keys in their documented order

  std::string description() const;

  bool operator==(const VAEConfig&) const = default;
};

}  // namespace flux2
