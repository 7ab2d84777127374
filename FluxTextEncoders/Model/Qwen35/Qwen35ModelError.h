#pragma once

#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// The Qwen3.5 model's cases: each makes a FluxEncoderError of its kind.
struct Qwen35ModelError {
  static FluxEncoderError loadError(const std::string& text) {
    return {FluxEncoderError::Kind::qwen35LoadError, "Failed to load Qwen3.5 model: " + text};
  }
  static FluxEncoderError noWeightsFound() {
    return {FluxEncoderError::Kind::qwen35NoWeightsFound, "No safetensors files found in Qwen3.5 model directory"};
  }
  static FluxEncoderError invalidConfig() {
    return {FluxEncoderError::Kind::qwen35InvalidConfig, "Invalid Qwen3.5 model configuration"};
  }
};

}  // namespace fluxtext
