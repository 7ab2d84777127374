#pragma once

#include <optional>
#include <string>

#include "Flux2Core/Training/CachedTrainingData.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Tensor/Array.h"

namespace flux2 {

// Position identifiers of one training resolution.
struct PositionIds {
  tensor::Array txtIds;
  tensor::Array imgIds;
  std::optional<tensor::Array> refImgIds;
};

// The trainer's cases: each makes a Flux2Error of its kind.
struct SimpleLoRATrainerError {
  // "No position IDs cached for resolution: " + key.
  static Flux2Error noPositionIds(const std::string& key) {
    return {Flux2Error::Kind::noPositionIds, "No position IDs cached for resolution: " + key};
  }
  static Flux2Error noLatents() { return {Flux2Error::Kind::noLatents, "No cached latents provided"}; }
  static Flux2Error noEmbeddings() { return {Flux2Error::Kind::noEmbeddings, "No cached embeddings provided"}; }
  static Flux2Error notInitialized() { return {Flux2Error::Kind::notInitialized, "Trainer not properly initialized"}; }
  static Flux2Error imageCreationFailed() {
    return {Flux2Error::Kind::imageCreationFailed, "Failed to create validation image"};
  }
};

}  // namespace flux2
