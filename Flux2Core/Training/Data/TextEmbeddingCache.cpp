/*
 * Stores the pooled and hidden embeddings of each caption under a hash of its text, in memory and
 * on disk. Reads try the memory map first and then the file, and a file hit is kept in memory;
 * saves go to both. The key depends on the caption alone, so embeddings made by a different text
 * encoder need another folder or a cleared cache.
 */
#include "Flux2Core/Training/Data/TextEmbeddingCache.h"

#include <cinttypes>
#include <cstdio>

#include "Flux2Core/Training/Control/TrainingState.h"
#include "Tensor/IO.h"

namespace flux2 {

namespace fs = std::filesystem;

TextEmbeddingCache::TextEmbeddingCache(fs::path cacheDirectory) : cacheDirectory_(std::move(cacheDirectory)) {
  std::error_code ignored;
  fs::create_directories(cacheDirectory_, ignored);
}

std::string TextEmbeddingCache::key(const std::string& caption) {
  char text[32];
  // Zero padding gives every key the same length: a hash of 0x1234 becomes "emb_0000000000001234",
  // 20 characters that fit the buffer.
  std::snprintf(text, sizeof text, "emb_%016" PRIx64, TrainingState::djb2(caption));
  return text;
}

bool TextEmbeddingCache::isCached(const std::string& caption) const {
  const std::string k = key(caption);
  if (memoryCache_.count(k)) return true;
  std::error_code ignored;
  return fs::exists(file(k), ignored);
}

std::optional<TextEmbeddingCache::Embedding> TextEmbeddingCache::getEmbeddings(const std::string& caption) {
  const std::string k = key(caption);
  if (const auto it = memoryCache_.find(k); it != memoryCache_.end()) return it->second;
  std::error_code ignored;
  if (!fs::exists(file(k), ignored)) return std::nullopt;
  const auto loaded = tensor::io::loadSafetensors(file(k).string());
  const auto pooled = loaded.arrays.find("pooled"), hidden = loaded.arrays.find("hidden");
  if (pooled == loaded.arrays.end() || hidden == loaded.arrays.end()) return std::nullopt;
  Embedding embedding{pooled->second, hidden->second};
  memoryCache_.insert_or_assign(k, embedding);
  return embedding;
}

void TextEmbeddingCache::saveEmbeddings(const tensor::Array& pooled, const tensor::Array& hidden,
                                        const std::string& caption) {
  const std::string k = key(caption);
  // An earlier entry for the same caption is replaced, both here and in the file.
  memoryCache_.insert_or_assign(k, Embedding{pooled, hidden});
  tensor::io::saveSafetensors(file(k).string(), {{"pooled", pooled}, {"hidden", hidden}});
}

void TextEmbeddingCache::clearCache() {
  memoryCache_.clear();
  // Throws when the folder cannot be opened, after memory has been emptied.
  for (const auto& entry : fs::directory_iterator(cacheDirectory_))
    if (entry.path().extension() == ".safetensors") fs::remove(entry.path());
}

}  // namespace flux2
