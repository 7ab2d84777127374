#include "Tensor/NN/KVCache.h"

#include <algorithm>

#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace tensor::nn {

namespace {

// A buffer of `positions` positions along axis 2, shaped like `like` otherwise; its contents are
// written before they are read.
Array emptyBuffer(const Array& like, int64_t positions, Dtype dtype) {
  void* data = nullptr;
  return Array::uninitialized({like.shape(0), like.shape(1), positions, like.shape(3)}, dtype, &data);
}

}  // namespace

void KVCache::settle() const {
  if (pending_.isNull()) return;
  pending_.eval();
  pending_ = Array();
}

std::pair<Array, Array> KVCache::update(const Array& keys, const Array& values) {
  settle();
  const int64_t L = keys.shape(2), newLength = currentLength_ + L;
  if (isQuantized_) dequantize();
  if (L == 0 && keysBuffer_.isNull()) return {keys, values};
  if (keysBuffer_.isNull() || newLength > allocatedCapacity_) grow(newLength, keys, values);
  if (L > 0) {
    keysBuffer_ = sliceUpdateInPlace(keysBuffer_, keys, 2, currentLength_);
    valuesBuffer_ = sliceUpdateInPlace(valuesBuffer_, values, 2, currentLength_);
  }
  currentLength_ = newLength;
  const Array k = this->keys(), v = this->values();
  if (!isQuantized_ && quantizationConfig.bits > 0 && newLength >= quantizationConfig.quantizeThreshold) {
    quantizeCache();
  }
  return {k, v};
}

std::pair<Array, Array> KVCache::reserveRows(int64_t batch, int64_t heads, int64_t positions, int64_t headDim,
                                             Dtype dtype) {
  if (isQuantized_) dequantize();
  const int64_t newLength = currentLength_ + positions;
  if (keysBuffer_.isNull() || newLength > allocatedCapacity_) {
    // A growth copies the history, so the step before must have written its rows first.
    settle();
    const Array like = zeros({batch, heads, 0, headDim}, dtype);
    grow(newLength, like, like);
  }
  eval(keysBuffer_, valuesBuffer_);
  currentLength_ = newLength;
  return {keysBuffer_, valuesBuffer_};
}

// A new buffer of at least `atLeast` positions, the history copied to its start. Growing is the only
// way to a buffer that positions are written into, so no position is ever written twice.
void KVCache::grow(int64_t atLeast, const Array& keys, const Array& values) {
  const bool reservedRoom = keysBuffer_.isNull() && reserved_ >= atLeast;
  const int64_t positions = reservedRoom ? reserved_ : (atLeast + chunkSize - 1) / chunkSize * chunkSize;
  const Dtype dtype = keysBuffer_.isNull() ? promoteTypes(keys.dtype(), values.dtype()) : keysBuffer_.dtype();
  Array k = emptyBuffer(keys, positions, dtype), v = emptyBuffer(values, positions, dtype);
  if (currentLength_ > 0) {
    k = sliceUpdateInPlace(k, this->keys(), 2, 0);
    v = sliceUpdateInPlace(v, this->values(), 2, 0);
  }
  keysBuffer_ = k;
  valuesBuffer_ = v;
  allocatedCapacity_ = positions;
}

Array KVCache::keys() const {
  settle();
  return keysBuffer_.isNull() ? Array() : sliceAxis(keysBuffer_, 2, 0, currentLength_);
}
Array KVCache::values() const {
  settle();
  return valuesBuffer_.isNull() ? Array() : sliceAxis(valuesBuffer_, 2, 0, currentLength_);
}

Array KVCache::appendAndAttend(const Array& q, const Array& k, const Array& v, float scale,
                               const fast::AttentionMask& mask) {
  const auto [keys, values] = update(k, v);
  const Array out = fast::scaledDotProductAttention(astype(q, keys.dtype()), keys, values, scale, mask);
  return astype(out, q.dtype());
}

Array KVCache::attendInPlace(const Array& q, const Array& k, const Array& v, int64_t headDim, float scale,
                             const fast::HeadTransform& transform) {
  // The cache keeps keys and values in the dtype the separate ops would give the first update:
  // the promoted one of the transformed keys (a norm promotes) and the values.
  Dtype dtype = k.dtype();
  if (!transform.kNorm.isNull()) dtype = promoteTypes(dtype, transform.kNorm.dtype());
  if (!isFloating(dtype)) dtype = float32;
  dtype = promoteTypes(dtype, v.dtype());
  const int64_t length = currentLength_;
  const auto [keys, values] = reserveRows(q.shape(0), k.shape(2) / headDim, q.shape(1), headDim, dtype);
  const Array out = fast::cachedAttention(q, k, v, keys, values, length, scale, transform, pending_);
  pending_ = out;
  return out;
}

void KVCache::quantizeCache() {
  settle();
  const auto& cfg = quantizationConfig;
  if (keysBuffer_.isNull() || valuesBuffer_.isNull() || currentLength_ < 1 || isQuantized_ || cfg.bits < 1) return;
  const Array k = keys(), v = values();
  if (k.ndim() != 4 || v.ndim() != 4) return;
  const int64_t d = k.shape(3);
  if (cfg.groupSize <= 0 || d % cfg.groupSize != 0 || d % 32 != 0) return;
  const auto qk = tensor::quantize(reshape(k, {-1, d}), cfg.groupSize, cfg.bits);
  const auto qv = tensor::quantize(reshape(v, {-1, v.shape(3)}), cfg.groupSize, cfg.bits);
  quantizedKeys_ = qk.weight, keysScales_ = qk.scales, keysBiases_ = qk.biases;
  quantizedValues_ = qv.weight, valuesScales_ = qv.scales, valuesBiases_ = qv.biases;
  quantizedBatch_ = k.shape(0);
  quantizedHeads_ = k.shape(1);
  isQuantized_ = true;
  keysBuffer_ = Array();
  valuesBuffer_ = Array();
}

// The history in floating point again, as arrays of exactly its length: the next update that adds
// positions grows into a new buffer.
void KVCache::dequantize() {
  if (!isQuantized_ || quantizedKeys_.isNull() || keysScales_.isNull() || quantizedValues_.isNull() ||
      valuesScales_.isNull()) {
    return;
  }
  const auto& cfg = quantizationConfig;
  const Array k = tensor::dequantize(quantizedKeys_, keysScales_, keysBiases_, cfg.groupSize, cfg.bits);
  const Array v = tensor::dequantize(quantizedValues_, valuesScales_, valuesBiases_, cfg.groupSize, cfg.bits);
  keysBuffer_ = reshape(k, {quantizedBatch_, quantizedHeads_, currentLength_, k.shape(-1)});
  valuesBuffer_ = reshape(v, {quantizedBatch_, quantizedHeads_, currentLength_, v.shape(-1)});
  allocatedCapacity_ = currentLength_;
  quantizedKeys_ = keysScales_ = keysBiases_ = Array();
  quantizedValues_ = valuesScales_ = valuesBiases_ = Array();
  isQuantized_ = false;
}

int64_t KVCache::estimatedMemoryBytes() const {
  if (isQuantized_) {
    const int64_t d = quantizedKeys_.isNull() ? 128 : quantizedKeys_.shape(1);
    return currentLength_ * d * quantizationConfig.bits / 8 * 2;
  }
  if (keysBuffer_.isNull()) return 0;
  return keysBuffer_.shape(0) * keysBuffer_.shape(1) * currentLength_ * keysBuffer_.shape(3) * 8;
}

void KVCache::clear() {
  // A step still pending keeps the old buffers it writes into.
  pending_ = Array();
  keysBuffer_ = valuesBuffer_ = Array();
  quantizedKeys_ = keysScales_ = keysBiases_ = Array();
  quantizedValues_ = valuesScales_ = valuesBiases_ = Array();
  isQuantized_ = false;
  currentLength_ = 0;
  allocatedCapacity_ = 0;
}

void KVCache::trim() {
  settle();
  if (isQuantized_) return;
  if (!keysBuffer_.isNull() && !valuesBuffer_.isNull() && currentLength_ > 0) {
    if (currentLength_ >= allocatedCapacity_) return;
    keysBuffer_ = copy(keys());
    valuesBuffer_ = copy(values());
    allocatedCapacity_ = currentLength_;
    return;
  }
  clear();
}

std::vector<KVCache> layerCaches(size_t layers, int64_t positions) {
  KVCache empty;
  empty.reserve(positions);
  return std::vector<KVCache>(layers, empty);
}

}  // namespace tensor::nn
