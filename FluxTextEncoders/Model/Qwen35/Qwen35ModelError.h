#pragma once

#include <exception>
#include <string>

namespace fluxtext {

class Qwen35ModelError : public std::exception {
 public:
  enum class Kind { loadError, noWeightsFound, invalidConfig };

  static Qwen35ModelError loadError(const std::string& text) {
    return {Kind::loadError, "Failed to load Qwen3.5 model: " + text};
  }
  static Qwen35ModelError noWeightsFound() {
    return {Kind::noWeightsFound, "No safetensors files found in Qwen3.5 model directory"};
  }
  static Qwen35ModelError invalidConfig() { return {Kind::invalidConfig, "Invalid Qwen3.5 model configuration"}; }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Qwen35ModelError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
