#pragma once

#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// The Qwen3-VL model's cases: each makes a FluxEncoderError of its kind.
struct Qwen3VLModelError {
  static FluxEncoderError loadError(const std::string& text) {
    return {FluxEncoderError::Kind::qwen3VLLoadError, "Failed to load Qwen3-VL model: " + text};
  }
  static FluxEncoderError noWeightsFound() {
    return {FluxEncoderError::Kind::qwen3VLNoWeightsFound, "No safetensors files found in Qwen3-VL model directory"};
  }
  static FluxEncoderError invalidConfig() {
    return {FluxEncoderError::Kind::qwen3VLInvalidConfig, "Invalid Qwen3-VL model configuration"};
  }
};

}  // namespace fluxtext
