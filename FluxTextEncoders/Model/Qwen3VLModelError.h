#pragma once

#include <exception>
#include <string>

namespace fluxtext {

class Qwen3VLModelError : public std::exception {
 public:
  enum class Kind { loadError, noWeightsFound, invalidConfig };

  static Qwen3VLModelError loadError(const std::string& text) {
    return {Kind::loadError, "Failed to load Qwen3-VL model: " + text};
  }
  static Qwen3VLModelError noWeightsFound() {
    return {Kind::noWeightsFound, "No safetensors files found in Qwen3-VL model directory"};
  }
  static Qwen3VLModelError invalidConfig() { return {Kind::invalidConfig, "Invalid Qwen3-VL model configuration"}; }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Qwen3VLModelError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
