#pragma once

#include <cstdint>
#include <limits>
#include <utility>

#include "Tensor/Array.h"

namespace fluxtext {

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

// Keys and values of one decoder layer for one sequence, [B, kvHeads, S, headDim]; axis 2 grows.
class KVCache {
 public:
  static constexpr int64_t chunkSize = 256;

  explicit KVCache(KVCacheQuantizationConfig quantizationConfig = KVCacheQuantizationConfig::none)
      : quantizationConfig(quantizationConfig) {}

  // Appends the new positions and returns the whole history, the new positions last.
  std::pair<tensor::Array, tensor::Array> update(const tensor::Array& keys, const tensor::Array& values);
  // Converts the history to quantized storage now (silently stays in float when the head width
  // does not suit the group size).
  void quantizeCache();

  bool quantized() const { return isQuantized_; }
  int64_t length() const { return currentLength_; }
  int64_t offset() const { return currentLength_; }
  int64_t capacity() const { return allocatedCapacity_; }
  int64_t estimatedMemoryBytes() const;
  void clear();
  void trim();

  KVCacheQuantizationConfig quantizationConfig;

 private:
  void grow(const tensor::Array& keys, const tensor::Array& values);
  void dequantize();

  tensor::Array keysBuffer_;
  tensor::Array valuesBuffer_;
  int64_t currentLength_ = 0;
  int64_t allocatedCapacity_ = 0;
  tensor::Array quantizedKeys_, keysScales_, keysBiases_;
  tensor::Array quantizedValues_, valuesScales_, valuesBiases_;
  bool isQuantized_ = false;
  // The [B, H] of the history while quantized, to restore its four-dimensional layout.
  int64_t quantizedBatch_ = 0, quantizedHeads_ = 0;
};

}  // namespace fluxtext
