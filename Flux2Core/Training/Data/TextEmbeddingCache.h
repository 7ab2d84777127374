#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Tensor/Array.h"

namespace flux2 {

// Caption embeddings kept in memory and as safetensors files "emb_<16 hex digits>.safetensors"
// (tensors "pooled" and "hidden") keyed by the djb2 hash of the caption, which is the same in
// every process, so a later run finds what an earlier one stored. Files are written through a
// temporary file and a rename.
class TextEmbeddingCache {
 public:
  struct Embedding {
    tensor::Array pooled;
    tensor::Array hidden;
  };

  // The folder is created when missing; a failure shows when an embedding is written.
  explicit TextEmbeddingCache(std::filesystem::path cacheDirectory);

  const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }
  int64_t count() const { return int64_t(memoryCache_.size()); }
  static std::string key(const std::string& caption);

  bool isCached(const std::string& caption) const;
  // None when absent, or when the file lacks one of the two tensors.
  std::optional<Embedding> getEmbeddings(const std::string& caption);
  void saveEmbeddings(const tensor::Array& pooled, const tensor::Array& hidden, const std::string& caption);
  // Empties the memory map and removes every ".safetensors" file of the folder.
  void clearCache();

 private:
  std::filesystem::path file(const std::string& key) const { return cacheDirectory_ / (key + ".safetensors"); }

  std::filesystem::path cacheDirectory_;
  std::map<std::string, Embedding> memoryCache_;
};

}  // namespace flux2
