/*
 * Lets each position of a feature map attend to all the others and adds the result to the input.
 * The map is normalized, flattened to a sequence of H·W positions, projected to queries, keys and
 * values, and restored to its original shape after the output projection. Queries are handled in
 * slices against the full keys and values; since each query's softmax is independent of the other
 * queries, slicing lowers peak memory without changing what is computed.
 */
#include "Flux2Core/VAE/AttentionBlock.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Transforms.h"

namespace flux2 {

using tensor::Array;
using tensor::nn::Linear;

AttentionBlock::AttentionBlock(int64_t channels, int64_t numHeads, int64_t numGroups)
    : channels(channels), numHeads(numHeads), headDim(channels / numHeads) {
  registerChild("groupNorm", groupNorm = std::make_shared<GroupNorm>(numGroups, channels, 1e-6f));
  registerChild("toQ", toQ = std::make_shared<Linear>(channels, channels, true));
  registerChild("toK", toK = std::make_shared<Linear>(channels, channels, true));
  registerChild("toV", toV = std::make_shared<Linear>(channels, channels, true));
  registerChild("toOut", toOut = std::make_shared<Linear>(channels, channels, true));
}

Array AttentionBlock::operator()(const Array& x) const {
  const tensor::Shape& s = x.shape();
  const int64_t B = s[0], positions = s[1] * s[2], C = s[3];
  Array h = tensor::reshape((*groupNorm)(x), {B, positions, C});
  // One head over all channels: [B, 1, positions, C].
  Array q = tensor::expandDims((*toQ)(h), 1);
  Array k = tensor::expandDims((*toK)(h), 1);
  Array v = tensor::expandDims((*toV)(h), 1);
  const float scale = 1.0f / std::sqrt(static_cast<float>(C));

  // Each query row scores against all positions, so the budget divided by positions gives the rows
  // per chunk. With the default 2^24, a 64x64 map (4096 positions) runs in one pass, while 128x128
  // (16384 positions) runs in 16 chunks of 1024. The inner max guards against division by zero,
  // and the outer one keeps the loop advancing when a single row exceeds the budget.
  const int64_t chunk = std::max<int64_t>(1, scoreElementsPerChunk / std::max<int64_t>(1, positions));
  std::vector<Array> outputs;
  for (int64_t start = 0; start < positions; start += chunk) {
    Array qc = tensor::sliceAxis(q, 2, start, std::min(positions, start + chunk));
    outputs.push_back(tensor::fast::scaledDotProductAttention(qc, k, v, scale));
    // Evaluating each chunk keeps one chunk's scores alive at a time.
    if (chunk < positions) outputs.back().eval();
  }
  // Chunks are joined along the position axis in query order, so each row returns to its own place
  // before the reshape to the map.
  Array o = outputs.size() == 1 ? outputs[0] : tensor::concatenate(outputs, 2);
  return tensor::reshape((*toOut)(tensor::squeeze(o, 1)), s) + x;
}

}  // namespace flux2
