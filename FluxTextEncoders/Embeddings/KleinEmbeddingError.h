#pragma once

#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// The klein embedding extractor's cases: each makes a FluxEncoderError of its kind.
struct KleinEmbeddingError {
  static FluxEncoderError invalidLayerIndex(int index, int layers) {
    return {FluxEncoderError::Kind::kleinInvalidLayerIndex,
            "Invalid layer index " + std::to_string(index) + ", Qwen3 model has " + std::to_string(layers) + " layers"};
  }
  static FluxEncoderError tokenizerError(const std::string& text) {
    return {FluxEncoderError::Kind::tokenizerError, "Qwen3 tokenizer error: " + text};
  }
  static FluxEncoderError noHiddenStates() {
    return {FluxEncoderError::Kind::kleinNoHiddenStates, "Qwen3 model did not return hidden states"};
  }
  static FluxEncoderError modelNotLoaded() {
    return {FluxEncoderError::Kind::kleinModelNotLoaded, "Klein model not loaded"};
  }
};

// The klein vision-language embedding extractor's cases: each makes a FluxEncoderError of its kind.
struct KleinVLEmbeddingError {
  static FluxEncoderError invalidLayerIndex(int index, int layers) {
    return {
        FluxEncoderError::Kind::kleinVLInvalidLayerIndex,
        "Invalid layer index " + std::to_string(index) + ", Qwen3-VL model has " + std::to_string(layers) + " layers"};
  }
  static FluxEncoderError modelNotLoaded() {
    return {FluxEncoderError::Kind::kleinVLModelNotLoaded, "Klein-VL model not loaded"};
  }
};

}  // namespace fluxtext
