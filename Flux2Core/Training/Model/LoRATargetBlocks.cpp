/*
 * Answers whether a block index takes LoRA layers, with one lookup shared by both block kinds.
 */
#include "Flux2Core/Training/Model/LoRATargetBlocks.h"

#include <algorithm>

namespace flux2 {

namespace {
// An empty list selects no block, whereas an absent one selects all.
bool listed(const std::optional<std::vector<int64_t>>& indices, int64_t index) {
  return !indices || std::find(indices->begin(), indices->end(), index) != indices->end();
}
}  // namespace

bool LoRATargetBlocks::includesDoubleBlock(int64_t index) const { return listed(doubleBlockIndices, index); }
bool LoRATargetBlocks::includesSingleBlock(int64_t index) const { return listed(singleBlockIndices, index); }

}  // namespace flux2
