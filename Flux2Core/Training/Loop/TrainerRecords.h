#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "Flux2Core/Training/CachedTrainingData.h"
#include "Tensor/Array.h"

namespace flux2 {

// Position identifiers of one training resolution.
struct PositionIds {
  tensor::Array txtIds;
  tensor::Array imgIds;
  std::optional<tensor::Array> refImgIds;
};

class SimpleLoRATrainerError : public std::runtime_error {
 public:
  enum class Kind { noPositionIds, noLatents, noEmbeddings, notInitialized, imageCreationFailed };

  // "No position IDs cached for resolution: " + key.
  static SimpleLoRATrainerError noPositionIds(const std::string& key) {
    return {Kind::noPositionIds, "No position IDs cached for resolution: " + key};
  }
  static SimpleLoRATrainerError noLatents() { return {Kind::noLatents, "No cached latents provided"}; }
  static SimpleLoRATrainerError noEmbeddings() { return {Kind::noEmbeddings, "No cached embeddings provided"}; }
  static SimpleLoRATrainerError notInitialized() { return {Kind::notInitialized, "Trainer not properly initialized"}; }
  static SimpleLoRATrainerError imageCreationFailed() {
    return {Kind::imageCreationFailed, "Failed to create validation image"};
  }

  Kind kind() const { return kind_; }

 private:
  SimpleLoRATrainerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace flux2
