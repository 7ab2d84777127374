#pragma once
// Keys and values of one attention layer, kept in one buffer [B, H, capacity, D] that new positions
// are written into in place, so a decoding step costs only the rows it adds. The buffer grows (one
// copy) only when a step would pass its capacity.

#include <cstdint>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/Fast.h"

namespace mlxcommon {

class LayerKVCache {
 public:
  LayerKVCache() = default;
  explicit LayerKVCache(int64_t capacity) : reserved_(capacity) {}

  int64_t length() const { return length_; }
  int64_t capacity() const { return buffer_.k.isNull() ? 0 : buffer_.k.shape(2); }
  // Views of the cached positions, [B, H, length, D] (they share the buffer: read them before the
  // next append).
  tensor::Array keys() const;
  tensor::Array values() const;

  // Writes k and v [B, Hkv, L, D] after the cached positions and returns the attention of
  // q [B, Hq, L, D] over every position up to its own (query row i sees length + i + 1 keys).
  // An explicit additive mask replaces that causal rule.
  tensor::Array appendAndAttend(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v, float scale,
                                const tensor::Array& mask = tensor::Array());
  // The same on rows as one projection gives them, q [B, L, Hq·D] and k, v [B, L, Hkv·D], each
  // head transformed (norm, rotary embedding) as `transform` says; returns [B, L, Hq·D]. Rows
  // after cached ones are transformed, written into the cache and attended in one node, which
  // runs when the result is evaluated; a fresh prefill or an explicit mask goes through the
  // blockwise kernel as above.
  tensor::Array attend(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v, int64_t headDim,
                       float scale, const tensor::fast::HeadTransform& transform,
                       const tensor::Array& mask = tensor::Array());

 private:
  struct Buffer {
    tensor::Array k, v;
  };
  void append(const tensor::Array& k, const tensor::Array& v);
  // Room for `rows` more rows in a buffer of `dtype` (the pending step written first).
  void reserveRows(int64_t B, int64_t H, int64_t rows, int64_t D, tensor::Dtype dtype);

  Buffer buffer_;
  tensor::Array pending_;  // the last in-place step, until it is evaluated
  int64_t length_ = 0;
  int64_t reserved_ = 0;
};

// One cache per layer, in layer order.
using KVCache = std::vector<LayerKVCache>;
inline KVCache makeKVCache(size_t layers, int64_t capacity = 0) { return KVCache(layers, LayerKVCache(capacity)); }

}  // namespace mlxcommon
