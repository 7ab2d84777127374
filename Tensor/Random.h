#pragma once
// Counter-based random numbers (threefry-style keys): the same key gives the same bits whatever the
// thread count. Functions without a key draw from the process-wide default key, which seed() resets.
#include <optional>

#include "Tensor/Array.h"

namespace tensor::random {

void seed(uint64_t seed);
Array key(uint64_t seed);                    // uint32 [2]
Array split(const Array& key, int num = 2);  // uint32 [num, 2]
// Next key from the default state (advances it).
Array nextKey();

Array bits(const Shape& shape, int width = 4, const Array& key = Array());  // uint32 / uint16 / uint8
Array uniform(const Shape& shape, Dtype dtype = float32, double low = 0.0, double high = 1.0,
              const Array& key = Array());
Array uniform(const Array& low, const Array& high, const Shape& shape, Dtype dtype = float32,
              const Array& key = Array());
Array normal(const Shape& shape, Dtype dtype = float32, double loc = 0.0, double scale = 1.0,
             const Array& key = Array());
Array truncatedNormal(const Array& lower, const Array& upper, const Shape& shape, Dtype dtype = float32,
                      const Array& key = Array());
Array randint(int64_t low, int64_t high, const Shape& shape, Dtype dtype = int32, const Array& key = Array());
Array bernoulli(const Array& p, const Shape& shape, const Array& key = Array());
Array gumbel(const Shape& shape, Dtype dtype = float32, const Array& key = Array());
// Samples indices from unnormalised log-probabilities along `axis`; numSamples adds a trailing axis.
Array categorical(const Array& logits, int axis = -1, std::optional<int> numSamples = {}, const Array& key = Array());

// Sets the default key for a scope and restores the previous state on exit.
class KeyScope {
 public:
  explicit KeyScope(uint64_t seed);
  explicit KeyScope(const Array& key);
  ~KeyScope();
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;

 private:
  Array saved_;
};

}  // namespace tensor::random
