#pragma once

#include <cstdint>
#include <string>

namespace flux2 {

// How often the diffusion transformer forces evaluation of its lazily built graph, and whether
// it empties the buffer cache when it does.
struct MemoryOptimizationConfig {
  int64_t evalFrequency = 0;  // evaluate after every this many blocks; 0 never
  bool clearCacheOnEval = false;
  bool evalBetweenPhases = false;

  // A negative frequency is stored as 0.
  MemoryOptimizationConfig(int64_t evalFrequency, bool clearCacheOnEval, bool evalBetweenPhases)
      : evalFrequency(evalFrequency < 0 ? 0 : evalFrequency),
        clearCacheOnEval(clearCacheOnEval),
        evalBetweenPhases(evalBetweenPhases) {}

  static const MemoryOptimizationConfig disabled;
  static const MemoryOptimizationConfig light;
  static const MemoryOptimizationConfig moderate;
  static const MemoryOptimizationConfig aggressive;
  static const MemoryOptimizationConfig ultraLowMemory;

  // The preset for a machine with `ramGB` whole GiB of memory.
  static MemoryOptimizationConfig recommended(int64_t ramGB);

  std::string description() const;

  bool operator==(const MemoryOptimizationConfig&) const = default;
};

inline const MemoryOptimizationConfig MemoryOptimizationConfig::disabled{0, false, false};
inline const MemoryOptimizationConfig MemoryOptimizationConfig::light{16, false, true};
inline const MemoryOptimizationConfig MemoryOptimizationConfig::moderate{8, false, true};
inline const MemoryOptimizationConfig MemoryOptimizationConfig::aggressive{4, true, true};
inline const MemoryOptimizationConfig MemoryOptimizationConfig::ultraLowMemory{2, true, true};

}  // namespace flux2
