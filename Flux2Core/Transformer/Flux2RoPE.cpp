/*
 * Turns integer position ids into cosine and sine tables and rotates queries and keys by them. A
 * lookup returns stored tables when the ids match exactly; otherwise it computes them and, if the
 * cache is full, evicts the least recently used entry. One mutex guards the map and the access
 * counter, but the computation runs outside it. Rotation uses no cache: it tries the fused kernel
 * first and falls back to array arithmetic.
 */
#include "Flux2Core/Transformer/Flux2RoPE.h"

#include <cstdio>
#include <numeric>

#include "Flux2Core/Transformer/Flux2FusedKernels.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

using tensor::Array;

namespace {

void verbose(const std::string& message) {
  if (Flux2Debug::isLoggable(Flux2Debug::Level::verbose)) Flux2Debug::verbose(message);
}

// The key names the row count; the hash of the values tells apart equal-length id arrays
// (the entry also keeps the ids, so a hash collision is never served).
std::string cacheKey(const std::vector<int64_t>& values, int64_t rows) {
  uint64_t h = 1469598103934665603ull;
  for (int64_t v : values) {
    h ^= static_cast<uint64_t>(v);
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(h));
  return "rope_" + std::to_string(rows) + "_" + hex;
}

}  // namespace

// The sum reads the member through this->, since the parameter of the same name has already been
// moved from.
Flux2RoPE::Flux2RoPE(std::vector<int64_t> axesDims, float theta, int cacheMaxSize)
    : axesDims(std::move(axesDims)),
      theta(theta),
      totalDims(std::accumulate(this->axesDims.begin(), this->axesDims.end(), int64_t{0})),
      cacheMaxSize(cacheMaxSize) {}

RotaryTables Flux2RoPE::computeEmbeddings(const Array& ids) const {
  std::vector<Array> cosParts, sinParts;
  const int64_t n = ids.shape(0);
  for (size_t i = 0; i < axesDims.size(); ++i) {
    const int64_t d = axesDims[i];
    Array p = tensor::astype(tensor::reshape(tensor::sliceAxis(ids, 1, i, i + 1), {n}), tensor::float32);
    // For d = 8 the exponents are 0, 0.25, 0.5 and 0.75; with theta 10000 the frequencies become
    // 1, 0.1, 0.01 and 0.001.
    Array exponents = tensor::arange(0.0, static_cast<double>(d), 2.0, tensor::float32) / static_cast<float>(d);
    Array freqs = tensor::reciprocal(tensor::power(Array::scalar(theta, tensor::float32), exponents));
    Array angles = tensor::outer(p, freqs);  // [N, d/2]
    // Stacking on a new last axis and flattening turns [a, b] into [a, a, b, b], so both members
    // of a pair share one angle. The reshape needs d to be even.
    auto duplicate = [&](const Array& t) { return tensor::reshape(tensor::stack({t, t}, -1), {n, d}); };
    cosParts.push_back(duplicate(tensor::cos(angles)));
    sinParts.push_back(duplicate(tensor::sin(angles)));
  }
  RotaryTables tables{tensor::concatenate(cosParts, -1), tensor::concatenate(sinParts, -1)};
  tensor::eval(tables.cos, tables.sin);
  return tables;
}

RotaryTables Flux2RoPE::operator()(const Array& ids) {
  std::vector<int64_t> values = ids.toVector<int64_t>();
  const std::string key = cacheKey(values, ids.shape(0));
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.ids == values) {
      it->second.lastAccess = ++accessCounter_;
      RotaryTables hit{it->second.cos, it->second.sin};
      verbose("RoPE cache hit for " + key);
      return hit;
    }
  }
  verbose("RoPE cache miss for " + key + ", computing...");
  // No lock is held here, so two threads that miss on the same ids may both compute; the later
  // store replaces the earlier one with equal tables.
  RotaryTables tables = computeEmbeddings(ids);

  std::lock_guard<std::mutex> guard(lock_);
  ++accessCounter_;
  // Overwriting an existing key does not grow the map, so it evicts nothing. With a limit of 8, a
  // ninth distinct key first removes the entry with the lowest lastAccess.
  if (cache_.find(key) == cache_.end() && static_cast<int64_t>(cache_.size()) >= cacheMaxSize && !cache_.empty()) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.lastAccess < oldest->second.lastAccess) oldest = it;
    }
    // Copied first because erase destroys the node that holds the key.
    std::string evicted = oldest->first;
    cache_.erase(oldest);
    verbose("RoPE cache evicted " + evicted);
  }
  cache_[key] = RoPECacheEntry{tables.cos, tables.sin, accessCounter_, std::move(values)};
  return tables;
}

void Flux2RoPE::clearCache() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    cache_.clear();
    accessCounter_ = 0;
  }
  verbose("RoPE cache cleared");
}

size_t Flux2RoPE::cacheCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return cache_.size();
}

Array Flux2RoPE::rotateReference(const Array& x, const Array& cos, const Array& sin) {
  const tensor::Shape& s = x.shape();
  // Tables of shape [S, D] become [1, 1, S, D] and broadcast over batch and heads.
  Array c = tensor::expandDims(cos, {0, 1});
  Array sn = tensor::expandDims(sin, {0, 1});
  Array pairs = tensor::reshape(x, {s[0], s[1], s[2], s[3] / 2, 2});
  Array x0 = tensor::take(pairs, 0, -1);
  Array x1 = tensor::take(pairs, 1, -1);
  // The pair (3, 4) has the partner (-4, 3); at a quarter turn, with cos 0 and sin 1, the sum
  // below gives (-4, 3).
  Array partner = tensor::reshape(tensor::stack({tensor::negative(x1), x0}, -1), s);
  return x * c + partner * sn;
}

Array Flux2RoPE::rotate(const Array& x, const Array& cos, const Array& sin) {
  // The kernel declines tables that are not float32, so they are converted before it is tried.
  Array c = cos.dtype() == tensor::float32 ? cos : tensor::astype(cos, tensor::float32);
  Array sn = sin.dtype() == tensor::float32 ? sin : tensor::astype(sin, tensor::float32);
  if (auto fused = Flux2FusedKernels::applyRotaryEmb(x, c, sn)) return *fused;
  // Rounded to x's type like the kernel's result: a traced (training) forward and one without the
  // kernel compute the same network as inference, and the layers after the rotation stay in x's type.
  return tensor::astype(rotateReference(x, cos, sin), x.dtype());
}

std::pair<Array, Array> Flux2RoPE::apply(const Array& query, const Array& key, const Array& cos, const Array& sin) {
  return {rotate(query, cos, sin), rotate(key, cos, sin)};
}

Array generateTextPositionIDs(int64_t length) {
  std::vector<int32_t> rows(static_cast<size_t>(length) * 4, 0);
  for (int64_t i = 0; i < length; ++i) rows[i * 4 + 3] = static_cast<int32_t>(i);
  return Array::fromVector(rows, {length, 4}, tensor::int32);
}

Array generateImagePositionIDs(int64_t height, int64_t width) {
  const int64_t n = height * width;
  std::vector<int32_t> rows(static_cast<size_t>(n) * 4, 0);
  for (int64_t i = 0; i < n; ++i) {
    // With width 3, i = 5 gives row 1, column 2. A zero width makes n zero, so the division is
    // never reached.
    rows[i * 4 + 1] = static_cast<int32_t>(i / width);
    rows[i * 4 + 2] = static_cast<int32_t>(i % width);
  }
  return Array::fromVector(rows, {n, 4}, tensor::int32);
}

Array generateCombinedPositionIDs(int64_t textLength, int64_t height, int64_t width) {
  // Text rows lead, matching the transformer blocks that concatenate text tokens ahead of
  // hiddenStates.
  return tensor::concatenate({generateTextPositionIDs(textLength), generateImagePositionIDs(height, width)}, 0);
}

}  // namespace flux2
