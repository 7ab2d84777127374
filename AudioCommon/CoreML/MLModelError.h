#pragma once
// The cases of the compiled-model runtime: loading a model folder, checking features and running a
// network.
#include <string>

#include "AudioCommon/AudioModelError.h"

namespace audio::ml {

// Each makes an AudioModelError of its case (isRuntimeFailure()).
struct MLModelError {
  // Nothing at the model folder's path.
  static AudioModelError notFound(const std::string& path) {
    return {AudioModelError::Case::compiledModelNotFound, "no compiled model at " + path};
  }
  // A folder that is not of this runtime's format, or whose description cannot be read.
  static AudioModelError invalidFolder(const std::string& path, const std::string& reason) {
    return {AudioModelError::Case::invalidModelFolder, "not a compiled model of this runtime at " + path + ": " +
                                                           reason +
                                                           " (convert the checkpoint with the converters in tools/)"};
  }
  static AudioModelError unknownNetwork(const std::string& kind) {
    return {AudioModelError::Case::unknownNetwork, "network kind '" + kind + "' is not part of this build"};
  }
  static AudioModelError invalidWeights(const std::string& reason) {
    return {AudioModelError::Case::invalidWeights, "model weights do not fit the network: " + reason};
  }
  // A prediction input that is missing or does not match the model's description.
  static AudioModelError invalidFeature(const std::string& name, const std::string& reason) {
    return {AudioModelError::Case::invalidFeature, "feature '" + name + "': " + reason};
  }
  static AudioModelError invalidArray(const std::string& reason) {
    return {AudioModelError::Case::invalidArray, "cannot create multi-array: " + reason};
  }
  static AudioModelError failed(const std::string& reason) {
    return {AudioModelError::Case::predictionFailed, "prediction failed: " + reason};
  }
};

}  // namespace audio::ml
