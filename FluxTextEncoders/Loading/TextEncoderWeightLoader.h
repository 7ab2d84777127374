#pragma once

#include <exception>
#include <map>
#include <string>

#include "Tensor/Array.h"

namespace fluxtext {

class TextEncoderWeightLoaderError : public std::exception {
 public:
  enum class Kind { weightMismatch, fileNotFound, noWeightsFound };

  static TextEncoderWeightLoaderError weightMismatch(const std::string& text) {
    return {Kind::weightMismatch, "Weight mismatch: " + text};
  }
  static TextEncoderWeightLoaderError fileNotFound(const std::string& text) {
    return {Kind::fileNotFound, "File not found: " + text};
  }
  static TextEncoderWeightLoaderError noWeightsFound() {
    return {Kind::noWeightsFound, "No safetensors files found in model directory"};
  }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  TextEncoderWeightLoaderError(Kind kind, std::string description)
      : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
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
