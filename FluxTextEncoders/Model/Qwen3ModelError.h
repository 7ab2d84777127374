#pragma once

#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// The Qwen3 model's cases: each makes a FluxEncoderError of its kind.
struct Qwen3ModelError {
  static FluxEncoderError loadError(const std::string& text) {
    return {FluxEncoderError::Kind::qwen3LoadError, "Failed to load Qwen3 model: " + text};
  }
  static FluxEncoderError noWeightsFound() {
    return {FluxEncoderError::Kind::qwen3NoWeightsFound, "No safetensors files found in Qwen3 model directory"};
  }
  static FluxEncoderError invalidConfig() {
    return {FluxEncoderError::Kind::qwen3InvalidConfig, "Invalid Qwen3 model configuration"};
  }
};

}  // namespace fluxtext
