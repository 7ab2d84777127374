#pragma once

#include <cstdint>

namespace fluxtext {

// How often a text-encoder language model forces evaluation of its hidden state while it runs
// its decoder layers, and whether it empties the buffer cache each time.
struct TextEncoderMemoryConfig {
  int64_t evalFrequency = 0;  // every this many layers; 0 never
  bool clearCacheOnEval = false;

  static const TextEncoderMemoryConfig disabled;
  static const TextEncoderMemoryConfig light;
  static const TextEncoderMemoryConfig moderate;
  static const TextEncoderMemoryConfig aggressive;
  static const TextEncoderMemoryConfig ultraLowMemory;

  // The preset for `ramGB` whole gigabytes; a negative size gives `disabled`.
  static TextEncoderMemoryConfig recommended(int64_t ramGB) {
    if (ramGB < 0) return disabled;
    if (ramGB < 16) return ultraLowMemory;
    if (ramGB < 32) return aggressive;
    if (ramGB < 64) return moderate;
    if (ramGB < 128) return light;
    return disabled;
  }

  bool operator==(const TextEncoderMemoryConfig&) const = default;
};

inline const TextEncoderMemoryConfig TextEncoderMemoryConfig::disabled{0, false};
inline const TextEncoderMemoryConfig TextEncoderMemoryConfig::light{16, false};
inline const TextEncoderMemoryConfig TextEncoderMemoryConfig::moderate{8, false};
inline const TextEncoderMemoryConfig TextEncoderMemoryConfig::aggressive{4, true};
inline const TextEncoderMemoryConfig TextEncoderMemoryConfig::ultraLowMemory{2, true};

}  // namespace fluxtext
