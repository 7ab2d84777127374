#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace flux2 {

// Which transformer blocks and which layer kinds receive LoRA layers. An absent index list means
// every block of that kind; indices naming no block are ignored.
struct LoRATargetBlocks {
  std::optional<std::vector<int64_t>> doubleBlockIndices;
  std::optional<std::vector<int64_t>> singleBlockIndices;
  bool includesOutputProjections = true;
  bool includesFFN = true;

  bool includesDoubleBlock(int64_t index) const;
  bool includesSingleBlock(int64_t index) const;

  static LoRATargetBlocks all() { return {std::nullopt, std::nullopt, true, true}; }
  static LoRATargetBlocks attentionOnly() { return {std::nullopt, std::nullopt, true, false}; }
  static LoRATargetBlocks attentionWithOutput() { return {std::nullopt, std::nullopt, true, false}; }
};

}  // namespace flux2
