#pragma once

#include <exception>
#include <string>

namespace fluxtext {

class KleinEmbeddingError : public std::exception {
 public:
  enum class Kind { invalidLayerIndex, tokenizerError, noHiddenStates, modelNotLoaded };

  static KleinEmbeddingError invalidLayerIndex(int index, int layers) {
    return {Kind::invalidLayerIndex,
            "Invalid layer index " + std::to_string(index) + ", Qwen3 model has " + std::to_string(layers) + " layers"};
  }
  static KleinEmbeddingError tokenizerError(const std::string& text) {
    return {Kind::tokenizerError, "Qwen3 tokenizer error: " + text};
  }
  static KleinEmbeddingError noHiddenStates() {
    return {Kind::noHiddenStates, "Qwen3 model did not return hidden states"};
  }
  static KleinEmbeddingError modelNotLoaded() { return {Kind::modelNotLoaded, "Klein model not loaded"}; }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  KleinEmbeddingError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

class KleinVLEmbeddingError : public std::exception {
 public:
  enum class Kind { invalidLayerIndex, modelNotLoaded };

  static KleinVLEmbeddingError invalidLayerIndex(int index, int layers) {
    return {Kind::invalidLayerIndex, "Invalid layer index " + std::to_string(index) + ", Qwen3-VL model has " +
                                         std::to_string(layers) + " layers"};
  }
  static KleinVLEmbeddingError modelNotLoaded() { return {Kind::modelNotLoaded, "Klein-VL model not loaded"}; }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  KleinVLEmbeddingError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
