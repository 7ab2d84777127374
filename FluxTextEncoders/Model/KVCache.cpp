/*
 * Keeps one layer's past keys and values along axis 2 and returns the full history after each
 * append. The data lives either in float buffers or in quantized arrays, and isQuantized_ tells
 * which. An update unpacks first, appends to the floats, and packs again once the history is long
 * enough. currentLength_ counts the stored positions in both forms and is needed to restore the
 * shape when unpacking.
 */
#include "FluxTextEncoders/Model/KVCache.h"

#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;

std::pair<Array, Array> KVCache::update(const Array& keys, const Array& values) {
  const int64_t newLength = currentLength_ + keys.shape(2);
  // Must come before currentLength_ advances, because unpacking reshapes to the old length.
  if (isQuantized_) dequantize();
  if (!keysBuffer_.isNull() && allocatedCapacity_ >= newLength) {
    keysBuffer_ = tensor::concatenate({tensor::sliceAxis(keysBuffer_, 2, 0, currentLength_), keys}, 2);
    valuesBuffer_ = tensor::concatenate({tensor::sliceAxis(valuesBuffer_, 2, 0, currentLength_), values}, 2);
  } else {
    grow(keys, values);
  }
  currentLength_ = newLength;
  // Taken before packing, which empties the float buffers; the caller gets floats in either case.
  const Array k = tensor::sliceAxis(keysBuffer_, 2, 0, currentLength_);
  const Array v = tensor::sliceAxis(valuesBuffer_, 2, 0, currentLength_);
  // With a threshold of 512, an append from 510 to 513 positions packs the cache. Each later
  // append unpacks, extends and packs the whole history again.
  if (!isQuantized_ && quantizationConfig.bits > 0 && newLength >= quantizationConfig.quantizeThreshold) {
    quantizeCache();
  }
  return {k, v};
}

void KVCache::grow(const Array& keys, const Array& values) {
  if (!keysBuffer_.isNull() && !valuesBuffer_.isNull() && currentLength_ > 0) {
    keysBuffer_ = tensor::concatenate({tensor::sliceAxis(keysBuffer_, 2, 0, currentLength_), keys}, 2);
    valuesBuffer_ = tensor::concatenate({tensor::sliceAxis(valuesBuffer_, 2, 0, currentLength_), values}, 2);
  } else {
    // An empty cache adopts the incoming arrays, so their batch, head count and feature width bind
    // every later append.
    keysBuffer_ = keys;
    valuesBuffer_ = values;
  }
  allocatedCapacity_ = keysBuffer_.shape(2);
}

void KVCache::quantizeCache() {
  const auto& cfg = quantizationConfig;
  if (keysBuffer_.isNull() || valuesBuffer_.isNull() || currentLength_ < 1 || isQuantized_ || cfg.bits < 1) return;
  const Array k = tensor::sliceAxis(keysBuffer_, 2, 0, currentLength_);
  const Array v = tensor::sliceAxis(valuesBuffer_, 2, 0, currentLength_);
  if (k.ndim() != 4 || v.ndim() != 4) return;
  const int64_t d = k.shape(3);
  // A width that does not divide evenly leaves the cache in floats without an error. Width 128
  // with groups of 64 passes; width 80 with groups of 16 fails the second test, as 80 % 32 is 16.
  if (cfg.groupSize <= 0 || d % cfg.groupSize != 0 || d % 32 != 0) return;
  // Batch, heads and positions fold into rows: keys [1, 8, 600, 128] become [4800, 128]. Batch and
  // head count are saved below because the rows no longer show them.
  const auto qk = tensor::quantize(tensor::reshape(k, {-1, d}), cfg.groupSize, cfg.bits);
  const auto qv = tensor::quantize(tensor::reshape(v, {-1, v.shape(3)}), cfg.groupSize, cfg.bits);
  quantizedKeys_ = qk.weight, keysScales_ = qk.scales, keysBiases_ = qk.biases;
  quantizedValues_ = qv.weight, valuesScales_ = qv.scales, valuesBiases_ = qv.biases;
  quantizedBatch_ = k.shape(0);
  quantizedHeads_ = k.shape(1);
  isQuantized_ = true;
  keysBuffer_ = Array();
  valuesBuffer_ = Array();
}

void KVCache::dequantize() {
  if (!isQuantized_ || quantizedKeys_.isNull() || keysScales_.isNull() || quantizedValues_.isNull() ||
      valuesScales_.isNull()) {
    return;
  }
  const auto& cfg = quantizationConfig;
  // Group size and bits are read from the current configuration, so they must not change while the
  // cache is packed.
  const Array k = tensor::dequantize(quantizedKeys_, keysScales_, keysBiases_, cfg.groupSize, cfg.bits);
  const Array v = tensor::dequantize(quantizedValues_, valuesScales_, valuesBiases_, cfg.groupSize, cfg.bits);
  keysBuffer_ = tensor::reshape(k, {quantizedBatch_, quantizedHeads_, currentLength_, k.shape(-1)});
  valuesBuffer_ = tensor::reshape(v, {quantizedBatch_, quantizedHeads_, currentLength_, v.shape(-1)});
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
  return keysBuffer_.size() * 8;
}

// The quantization configuration survives, so a reused cache packs under the same settings.
void KVCache::clear() {
  keysBuffer_ = valuesBuffer_ = Array();
  quantizedKeys_ = keysScales_ = keysBiases_ = Array();
  quantizedValues_ = valuesScales_ = valuesBiases_ = Array();
  isQuantized_ = false;
  currentLength_ = 0;
  allocatedCapacity_ = 0;
}

void KVCache::trim() {
  // The packed form was cut to currentLength_ when it was made, so it has no spare positions to
  // drop.
  if (isQuantized_) return;
  if (!keysBuffer_.isNull() && !valuesBuffer_.isNull() && currentLength_ > 0) {
    if (currentLength_ >= allocatedCapacity_) return;
    keysBuffer_ = tensor::sliceAxis(keysBuffer_, 2, 0, currentLength_);
    valuesBuffer_ = tensor::sliceAxis(valuesBuffer_, 2, 0, currentLength_);
    allocatedCapacity_ = currentLength_;
    return;
  }
  clear();
}

}  // namespace fluxtext
