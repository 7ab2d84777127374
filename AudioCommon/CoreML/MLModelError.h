#pragma once
// The one error type of the compiled-model runtime: loading a model folder, checking features and
// running a network.
#include <stdexcept>
#include <string>

namespace audio::ml {

class MLModelError : public std::runtime_error {
 public:
  enum class Case { notFound, invalidFolder, unknownNetwork, invalidWeights, invalidFeature, invalidArray, failed };

  // Nothing at the model folder's path.
  static MLModelError notFound(const std::string& path) { return {Case::notFound, "no compiled model at " + path}; }
  // A folder that is not of this runtime's format, or whose description cannot be read.
  static MLModelError invalidFolder(const std::string& path, const std::string& reason) {
    return {Case::invalidFolder, "not a compiled model of this runtime at " + path + ": " + reason +
                                     " (convert the checkpoint with the converters in tools/)"};
  }
  static MLModelError unknownNetwork(const std::string& kind) {
    return {Case::unknownNetwork, "network kind '" + kind + "' is not part of this build"};
  }
  static MLModelError invalidWeights(const std::string& reason) {
    return {Case::invalidWeights, "model weights do not fit the network: " + reason};
  }
  // A prediction input that is missing or does not match the model's description.
  static MLModelError invalidFeature(const std::string& name, const std::string& reason) {
    return {Case::invalidFeature, "feature '" + name + "': " + reason};
  }
  static MLModelError invalidArray(const std::string& reason) {
    return {Case::invalidArray, "cannot create multi-array: " + reason};
  }
  static MLModelError failed(const std::string& reason) { return {Case::failed, "prediction failed: " + reason}; }

  Case kind() const { return kind_; }

 private:
  MLModelError(Case kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Case kind_;
};

}  // namespace audio::ml
