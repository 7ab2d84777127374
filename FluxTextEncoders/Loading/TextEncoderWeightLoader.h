#pragma once

#include <map>
#include <string>

#include "FluxTextEncoders/FluxEncoderError.h"
#include "Tensor/Array.h"

namespace fluxtext {

// The weight loader's cases: each makes a FluxEncoderError of its kind.
struct TextEncoderWeightLoaderError {
  static FluxEncoderError weightMismatch(const std::string& text) {
    return {FluxEncoderError::Kind::weightMismatch, "Weight mismatch: " + text};
  }
  static FluxEncoderError fileNotFound(const std::string& text) {
    return {FluxEncoderError::Kind::fileNotFound, "File not found: " + text};
  }
  static FluxEncoderError noWeightsFound() {
    return {FluxEncoderError::Kind::noWeightsFound, "No safetensors files found in model directory"};
  }
};

using WeightMap = std::map<std::string, tensor::Array>;

// Reads every weight file of a text-encoder checkpoint folder, in the folder's load order, into
// one dictionary (a later file's tensor replaces an earlier one of the same name).
struct TextEncoderWeightLoader {
  // Throws TextEncoderWeightLoaderError::noWeightsFound, or the array library's reading error.
  static WeightMap loadWeights(const std::string& folder);
  // Removes one leading "model." from every name.
  static WeightMap convertWeightKeys(const WeightMap& weights);
  // A debug-log line per tensor with its shape and parameter count, then the total.
  static void summarizeWeights(const WeightMap& weights);
};

}  // namespace fluxtext
