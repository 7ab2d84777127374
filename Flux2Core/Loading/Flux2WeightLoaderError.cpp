/*
 * Builds the errors thrown while weight files are read and matched. The factories compose a
 * readable message, then hand it to one shared helper together with the bare path, text or key, so
 * that a handler can use the detail without parsing the message.
 */
#include "Flux2Core/Loading/Flux2WeightLoaderError.h"

#include "Flux2Core/Transformer/ShapeText.h"

namespace flux2 {

using K = Flux2Error::Kind;

Flux2Error Flux2WeightLoaderError::make(K kind, std::string message, std::string text) {
  Flux2Error::Values values;
  values.detail = std::move(text);
  return {kind, std::move(message), std::move(values)};
}

Flux2Error Flux2WeightLoaderError::noWeightsFound(std::string path) {
  // The message copies the path before the path is moved into the detail; the reverse order would
  // read a moved-from string.
  std::string message = "No safetensors files found in: " + path;
  return make(K::noWeightsFound, std::move(message), std::move(path));
}

Flux2Error Flux2WeightLoaderError::weightMismatch(std::string text) {
  std::string message = "Weight mismatch: " + text;
  return make(K::weightMismatch, std::move(message), std::move(text));
}

Flux2Error Flux2WeightLoaderError::fileNotFound(std::string path) {
  std::string message = "File not found: " + path;
  return make(K::fileNotFound, std::move(message), std::move(path));
}

Flux2Error Flux2WeightLoaderError::incompatibleShape(std::vector<int64_t> expected, std::vector<int64_t> got,
                                                     std::string key) {
  std::string message =
      "Incompatible shape for " + key + ": expected " + shapeText(expected) + ", got " + shapeText(got);
  // The helper fills in just the detail, so the shapes are added afterwards, once the message has
  // finished reading them.
  Flux2Error e = make(K::incompatibleShape, std::move(message), std::move(key));
  e.values_.expected = std::move(expected);
  e.values_.got = std::move(got);
  return e;
}

}  // namespace flux2
