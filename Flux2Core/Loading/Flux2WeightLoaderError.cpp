#include "Flux2Core/Loading/Flux2WeightLoaderError.h"

#include "Flux2Core/Transformer/ShapeText.h"

namespace flux2 {

using K = Flux2WeightLoaderError::Kind;

Flux2WeightLoaderError Flux2WeightLoaderError::noWeightsFound(std::string path) {
  std::string message = "No safetensors files found in: " + path;
  return {K::noWeightsFound, std::move(path), {}, {}, std::move(message)};
}

Flux2WeightLoaderError Flux2WeightLoaderError::weightMismatch(std::string text) {
  std::string message = "Weight mismatch: " + text;
  return {K::weightMismatch, std::move(text), {}, {}, std::move(message)};
}

Flux2WeightLoaderError Flux2WeightLoaderError::fileNotFound(std::string path) {
  std::string message = "File not found: " + path;
  return {K::fileNotFound, std::move(path), {}, {}, std::move(message)};
}

Flux2WeightLoaderError Flux2WeightLoaderError::incompatibleShape(std::vector<int64_t> expected,
                                                                 std::vector<int64_t> got, std::string key) {
  std::string message =
      "Incompatible shape for " + key + ": expected " + shapeText(expected) + ", got " + shapeText(got);
  return {K::incompatibleShape, std::move(key), std::move(expected), std::move(got), std::move(message)};
}

}  // namespace flux2
