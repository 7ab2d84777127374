#pragma once

#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// The Mistral model's cases: each makes a FluxEncoderError of its kind.
struct MistralModelError {
  static FluxEncoderError loadError(const std::string& text) {
    return {FluxEncoderError::Kind::mistralLoadError, "Failed to load model: " + text};
  }
  static FluxEncoderError noWeightsFound() {
    return {FluxEncoderError::Kind::mistralNoWeightsFound, "No safetensors files found in model directory"};
  }
  static FluxEncoderError invalidConfig() {
    return {FluxEncoderError::Kind::mistralInvalidConfig, "Invalid model configuration"};
  }
};

}  // namespace fluxtext
