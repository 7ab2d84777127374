#pragma once

#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"

namespace fluxtext {

// The embedding extractor's cases: each makes a FluxEncoderError of its kind.
struct EmbeddingError {
  // `count` is the length of the hidden-state list (the layer count plus one).
  static FluxEncoderError invalidLayerIndex(int index, int count) {
    return {FluxEncoderError::Kind::invalidLayerIndex,
            "Invalid layer index " + std::to_string(index) + ", model has " + std::to_string(count) + " layers"};
  }
  static FluxEncoderError noHiddenStates() {
    return {FluxEncoderError::Kind::noHiddenStates, "Model did not return hidden states"};
  }
  static FluxEncoderError tokenizationFailed() {
    return {FluxEncoderError::Kind::tokenizationFailed, "Failed to tokenize input"};
  }
};

}  // namespace fluxtext
