#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "FluxTextEncoders/Configuration/MistralConfig.h"
#include "FluxTextEncoders/Vision/MultiModalProjector.h"
#include "FluxTextEncoders/Vision/PixtralVisionConfig.h"

namespace fluxtext {

struct MistralVLMConfig {
  PixtralVisionConfig visionConfig;
  MultiModalProjectorConfig projectorConfig;
  MistralTextConfig textConfig;
  int64_t imageTokenIndex = 10;
  int64_t visionFeatureLayer = -1;  // carried only

  // `path` is the config.json itself or its folder. Keys that are missing or of the wrong kind
  // (and groups that are not objects) keep their defaults; a read or parse error throws.
  static MistralVLMConfig load(const std::string& path);
  static MistralVLMConfig fromCheckpointJson(const nlohmann::json& json);
  // The record's own form: the five field names as keys, all required.
  nlohmann::json toJson() const;
  static MistralVLMConfig fromJson(const nlohmann::json& json);

  bool operator==(const MistralVLMConfig&) const = default;
};

}  // namespace fluxtext
