#pragma once

#include <exception>
#include <string>

namespace fluxtext {

class EmbeddingError : public std::exception {
 public:
  enum class Kind { invalidLayerIndex, noHiddenStates, tokenizationFailed };

  // `count` is the length of the hidden-state list (the layer count plus one).
  static EmbeddingError invalidLayerIndex(int index, int count) {
    return {Kind::invalidLayerIndex,
            "Invalid layer index " + std::to_string(index) + ", model has " + std::to_string(count) + " layers"};
  }
  static EmbeddingError noHiddenStates() { return {Kind::noHiddenStates, "Model did not return hidden states"}; }
  static EmbeddingError tokenizationFailed() { return {Kind::tokenizationFailed, "Failed to tokenize input"}; }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  EmbeddingError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
