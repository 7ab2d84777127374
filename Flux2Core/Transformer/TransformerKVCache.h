/*
 * Holds reference-token keys and values per transformer block so that they can be looked up again
 * by block index. Double-stream and single-stream blocks have separate maps, so index 0 can exist
 * in both without a clash. Storing under a used index replaces the entry, and a lookup that finds
 * nothing returns nullopt.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "Tensor/Array.h"

namespace flux2 {

// One block's reference-token keys (after QK norm and rotation) and values, [B, H, S_ref, D].
struct LayerKVCacheEntry {
  LayerKVCacheEntry(tensor::Array keys, tensor::Array values) : keys(std::move(keys)), values(std::move(values)) {}
  tensor::Array keys;
  tensor::Array values;
};

// The reference keys and values of every block, made once per image-to-image generation.
struct TransformerKVCache {
  explicit TransformerKVCache(int64_t referenceTokenCount) : referenceTokenCount(referenceTokenCount) {}

  std::map<int64_t, LayerKVCacheEntry> doubleStreamEntries;
  std::map<int64_t, LayerKVCacheEntry> singleStreamEntries;
  // Fixed by the constructor argument; clear() empties the maps but keeps this count.
  int64_t referenceTokenCount;

  int64_t layerCount() const { return static_cast<int64_t>(doubleStreamEntries.size() + singleStreamEntries.size()); }
  void setDoubleStream(int64_t blockIndex, const LayerKVCacheEntry& entry) {
    // LayerKVCacheEntry has no default constructor, so operator[] on the map would not compile
    // here.
    doubleStreamEntries.insert_or_assign(blockIndex, entry);
  }
  void setSingleStream(int64_t blockIndex, const LayerKVCacheEntry& entry) {
    singleStreamEntries.insert_or_assign(blockIndex, entry);
  }
  std::optional<LayerKVCacheEntry> doubleStreamEntry(int64_t blockIndex) const {
    auto it = doubleStreamEntries.find(blockIndex);
    if (it == doubleStreamEntries.end()) return std::nullopt;
    // Returns a copy of the entry object, which outlives its removal from the map.
    return it->second;
  }
  std::optional<LayerKVCacheEntry> singleStreamEntry(int64_t blockIndex) const {
    auto it = singleStreamEntries.find(blockIndex);
    if (it == singleStreamEntries.end()) return std::nullopt;
    return it->second;
  }
  void clear() {
    doubleStreamEntries.clear();
    singleStreamEntries.clear();
  }
};

}  // namespace flux2
