#pragma once
// Keys and values of one attention layer of the speech synthesiser's transformers: the array
// library's key/value cache (new positions written in place), with the attention of the new
// queries over everything cached.
#include <cstdint>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/Fast.h"
#include "Tensor/NN/KVCache.h"

namespace mlxcommon {

class LayerKVCache {
 public:
  LayerKVCache() = default;
  // Room for `capacity` positions before the first growth.
  explicit LayerKVCache(int64_t capacity) { cache_.reserve(capacity); }

  int64_t length() const { return cache_.length(); }
  int64_t capacity() const { return cache_.capacity(); }
  // Views of the cached positions, [B, H, length, D].
  tensor::Array keys() const;
  tensor::Array values() const;

  // Writes k and v [B, Hkv, L, D] after the cached positions and returns the attention of
  // q [B, Hq, L, D] over every position up to its own (query row i sees length + i + 1 keys), in
  // the cache's dtype and returned in q's. An explicit additive mask replaces that causal rule.
  tensor::Array appendAndAttend(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v, float scale,
                                const tensor::Array& mask = tensor::Array());
  // The same on rows as one projection gives them, q [B, L, Hq·D] and k, v [B, L, Hkv·D], each
  // head transformed (norm, rotary embedding) as `transform` says; returns [B, L, Hq·D]. Rows
  // after cached ones (a decoding step) are transformed, written into the cache and attended in
  // one node (fast::cachedAttention), which runs when the result is evaluated; a fresh prefill or
  // an explicit mask goes through appendAndAttend.
  tensor::Array attend(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v, int64_t headDim,
                       float scale, const tensor::fast::HeadTransform& transform,
                       const tensor::Array& mask = tensor::Array());

 private:
  // The last step that writes into the cache itself, until it has run: whatever reads or grows
  // the cache runs it first.
  void settle() const;

  tensor::nn::KVCache cache_;
  mutable tensor::Array pending_;
};

// One cache per layer, in layer order.
using KVCache = std::vector<LayerKVCache>;
inline KVCache makeKVCache(size_t layers, int64_t capacity = 0) { return KVCache(layers, LayerKVCache(capacity)); }

}  // namespace mlxcommon
