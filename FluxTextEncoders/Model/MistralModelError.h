#pragma once

#include <exception>
#include <string>

namespace fluxtext {

class MistralModelError : public std::exception {
 public:
  enum class Kind { loadError, noWeightsFound, invalidConfig };

  static MistralModelError loadError(const std::string& text) {
    return {Kind::loadError, "Failed to load model: " + text};
  }
  static MistralModelError noWeightsFound() {
    return {Kind::noWeightsFound, "No safetensors files found in model directory"};
  }
  static MistralModelError invalidConfig() { return {Kind::invalidConfig, "Invalid model configuration"}; }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  MistralModelError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
