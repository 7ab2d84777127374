#pragma once
// Bounds on the sizes a model's configuration states. Networks, tables and filter banks are built
// from these numbers before any weight is read, so a lying configuration (a layer count of 10^9)
// would otherwise grow memory until the machine runs out; a size is checked where it is read and
// refused naming its key.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Json/JsonError.h"

namespace platform {

struct ConfigSize {
  // Upper bounds well above every released model of the kinds read here.
  static constexpr int64_t kLayers = 1024;         // layers, blocks, residual units, code groups
  static constexpr int64_t kHeads = 1024;          // attention heads, norm groups
  static constexpr int64_t kWidth = int64_t(1) << 18;  // hidden and inner widths, channels, head sizes
  static constexpr int64_t kVocabulary = int64_t(1) << 22;  // token and codebook counts
  static constexpr int64_t kPositions = int64_t(1) << 22;   // positions, windows, sample rates
  static constexpr int64_t kMelBins = 1024;        // mel bands of a spectrogram
  static constexpr int64_t kListLength = 64;       // entries of a list of sizes (rope axes, block widths)

  // `value` when it lies in [least, most]; else JsonError::sizeOutOfBounds: "configuration key
  // "num_layers" is 1000000000; it must be from 1 to 1024".
  static int64_t check(const std::string& key, int64_t value, int64_t most, int64_t least = 1);
  // Each entry checked as above, and at most kListLength of them (at least `leastCount`).
  static const std::vector<int64_t>& checkList(const std::string& key, const std::vector<int64_t>& values,
                                               int64_t most, int64_t least = 1, size_t leastCount = 1);
};

}  // namespace platform
