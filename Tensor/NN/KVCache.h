#pragma once
// The key/value cache of one attention layer for one sequence: [B, kvHeads, S, headDim], the
// sequence along axis 2. New positions are written in place into a buffer with room for more
// (it grows by chunkSize positions at a time, one copy each time), so a decoding step costs the
// rows it adds rather than a copy of the whole history, and the history handed back is a view of
// that buffer, which the attention reads where it is. Positions once written are never written
// again (clear and trim let go of the buffer), so a view handed out earlier keeps its values.
// Optionally the history switches to a quantized form at a threshold length.
//
// A decoding step may also write its new positions itself, inside the attention's one node
// (attendInPlace): the cache then holds that step until it has run, and whatever reads or grows
// the cache runs it first.
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "Tensor/Array.h"
#include "Tensor/Fast.h"

namespace tensor::nn {

// When a key/value cache switches to quantized storage; bits 0 never does.
struct KVCacheQuantizationConfig {
  int bits = 0;
  int groupSize = 0;
  int64_t quantizeThreshold = std::numeric_limits<int64_t>::max();

  static const KVCacheQuantizationConfig bits8;
  static const KVCacheQuantizationConfig bits4;
  static const KVCacheQuantizationConfig none;
};

inline const KVCacheQuantizationConfig KVCacheQuantizationConfig::bits8{8, 64, 1024};
inline const KVCacheQuantizationConfig KVCacheQuantizationConfig::bits4{4, 64, 2048};
inline const KVCacheQuantizationConfig KVCacheQuantizationConfig::none{0, 0, std::numeric_limits<int64_t>::max()};

class KVCache {
 public:
  // Positions the buffer grows by.
  static constexpr int64_t chunkSize = 256;

  explicit KVCache(KVCacheQuantizationConfig quantizationConfig = KVCacheQuantizationConfig::none)
      : quantizationConfig(quantizationConfig) {}

  // Room for this many positions from the first update on (for a caller that knows its length),
  // instead of the next multiple of chunkSize; growth past it goes by chunks again.
  void reserve(int64_t positions) { reserved_ = positions; }

  // Appends the new positions [B, kvHeads, L, headDim] and returns the whole history, the new
  // positions last. Keys and values are stored in one dtype, the promoted one of the first update's
  // (later positions are converted to it), so that attention reads both without converting them.
  std::pair<Array, Array> update(const Array& keys, const Array& values);
  // For a step that writes its new positions itself (fast::cachedAttention): room for `positions`
  // more positions of [batch, heads, ·, headDim] (stored in `dtype` when the cache is empty), which
  // count as cached from now on, and the buffers [batch, heads, capacity, headDim], evaluated, whose
  // rows [length() before the call, length()) the caller writes before anything reads them.
  std::pair<Array, Array> reserveRows(int64_t batch, int64_t heads, int64_t positions, int64_t headDim, Dtype dtype);

  // Appends k and v [B, Hkv, L, D] and returns the attention of q [B, Hq, L, D] over the whole
  // history, computed in the cache's dtype and returned in q's. The default mask lets query row i
  // see length + i + 1 keys (queries aligned to the end of the keys).
  Array appendAndAttend(const Array& q, const Array& k, const Array& v, float scale,
                        const fast::AttentionMask& mask = fast::Causal{});
  // The same for rows as one projection gives them, q [B, L, Hq·D] and k, v [B, L, Hkv·D], each
  // head transformed (norm, rotary embedding) as `transform` says: the new rows are transformed,
  // written into the cache and attended in one node (fast::cachedAttention), which runs when the
  // result [B, L, Hq·D] is evaluated; query row l sees the cache up to its own position.
  Array attendInPlace(const Array& q, const Array& k, const Array& v, int64_t headDim, float scale,
                      const fast::HeadTransform& transform);
  // Converts the history to quantized storage now (silently stays in float when the head width
  // does not suit the group size).
  void quantizeCache();

  // The history as the last update returned it (null while empty or quantized), after the pending
  // step's write.
  Array keys() const;
  Array values() const;

  bool quantized() const { return isQuantized_; }
  int64_t length() const { return currentLength_; }
  int64_t offset() const { return currentLength_; }
  // Positions the buffer holds before it must grow.
  int64_t capacity() const { return allocatedCapacity_; }
  // 4 bytes per cached element for keys and again for values, whatever the dtype (the packed form's
  // bytes while quantized).
  int64_t estimatedMemoryBytes() const;
  void clear();
  // Lets go of the room beyond the cached positions.
  void trim();

  KVCacheQuantizationConfig quantizationConfig;

 private:
  void grow(int64_t atLeast, const Array& keys, const Array& values);
  void dequantize();
  // Runs the step that writes into the cache itself, if one is pending.
  void settle() const;

  // [B, H, capacity, D]; the first currentLength_ positions hold the history.
  Array keysBuffer_, valuesBuffer_;
  int64_t currentLength_ = 0;
  int64_t allocatedCapacity_ = 0;
  int64_t reserved_ = 0;
  Array quantizedKeys_, keysScales_, keysBiases_;
  Array quantizedValues_, valuesScales_, valuesBiases_;
  bool isQuantized_ = false;
  // The [B, H] of the history while quantized, to restore its four-dimensional layout.
  int64_t quantizedBatch_ = 0, quantizedHeads_ = 0;
  // The last step that writes into the buffers itself, until it has run.
  mutable Array pending_;
};

// One empty cache per layer, each with room for `positions` positions from its first update on
// (none: chunk by chunk).
std::vector<KVCache> layerCaches(size_t layers, int64_t positions = 0);

}  // namespace tensor::nn
