#pragma once

#include <string>

#include "Tensor/Array.h"

namespace fluxtext {

enum class ExportFormat { binary, numpy, json };

// Writes embeddings to a file, whole or not at all (a temporary beside it is renamed over it):
// `binary` the elements as little-endian float32 in row-major order and nothing else, `numpy`
// a NumPy .npy file (float32, with its shape), `json` the float32 elements.
struct EmbeddingExport {
  enum class JsonLayout {
    flat,           // one flat array of numbers
    shapeAndValues  // {"shape": [...], "values": [...]}, pretty-printed
  };
  static void write(const tensor::Array& embeddings, const std::string& path, ExportFormat format, JsonLayout layout);
};

}  // namespace fluxtext
