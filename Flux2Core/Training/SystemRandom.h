#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace flux2 {

// Random bits from the operating system's source (getrandom), for the draws of training that
// are not meant to repeat from run to run.
class SystemRandom {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();

  // A uniform integer in [0, bound) (0 when bound is 0), without modulo bias.
  template <class Generator>
  static uint64_t below(Generator& generator, uint64_t bound) {
    if (bound == 0) return 0;
    const uint64_t limit = max() - max() % bound;
    for (;;) {
      const uint64_t draw = uint64_t(generator());
      if (draw < limit) return draw % bound;
    }
  }

  // A uniform permutation (Fisher–Yates) drawn from the seeded generator when a seed is given,
  // else from the operating system.
  template <class T>
  static void shuffle(std::vector<T>& items, std::optional<uint64_t> seed) {
    if (seed) {
      std::mt19937_64 seeded(*seed);
      shuffleWith(items, seeded);
    } else {
      SystemRandom system;
      shuffleWith(items, system);
    }
  }

 private:
  template <class T, class Generator>
  static void shuffleWith(std::vector<T>& items, Generator& generator) {
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[below(generator, i)]);
  }
};

}  // namespace flux2
