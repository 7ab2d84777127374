#pragma once

#include <exception>
#include <string>

namespace fluxtext {

class FluxEncoderError : public std::exception {
 public:
  enum class Kind { invalidInput, generationFailed, modelNotLoaded, vlmNotLoaded, kleinNotLoaded };

  static FluxEncoderError invalidInput(const std::string& message) {
    return {Kind::invalidInput, "Invalid input: " + message};
  }
  static FluxEncoderError generationFailed(const std::string& message) {
    return {Kind::generationFailed, "Generation failed: " + message};
  }
  static FluxEncoderError modelNotLoaded() {
    return {Kind::modelNotLoaded, "Model not loaded. Call loadModel() first."};
  }
  static FluxEncoderError vlmNotLoaded() {
    return {Kind::vlmNotLoaded, "VLM not loaded. Call loadVLMModel() first for vision capabilities."};
  }
  static FluxEncoderError kleinNotLoaded() {
    return {Kind::kleinNotLoaded, "Klein model not loaded. Call loadKleinModel() first for Klein embeddings."};
  }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  FluxEncoderError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};

}  // namespace fluxtext
