#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "Tensor/Array.h"

namespace flux2 {

// One pre-encoded training image: its normalised latent [C, H/8, W/8] and its pixel size.
struct CachedLatentEntry {
  std::string filename;
  tensor::Array latent;
  int64_t width = 0;
  int64_t height = 0;
  std::optional<tensor::Array> controlLatent;
};

// One pre-encoded caption.
struct CachedEmbeddingEntry {
  std::string caption;
  tensor::Array embedding;
};

using CachedEmbeddings = std::map<std::string, CachedEmbeddingEntry>;

}  // namespace flux2
