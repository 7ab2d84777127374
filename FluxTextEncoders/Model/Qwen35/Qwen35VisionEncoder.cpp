/*
 * Turns one preprocessed image into a sequence of features for the language model. The image is
 * cut into patches, a learned position table resampled to the patch grid is added, transformer
 * blocks with rotary angles follow, and a merger joins each m × m block of patches into one output
 * token. Patch embedding, position table and rotary angles must share the same merge-block order,
 * because attention pairs them by index and the merger groups neighbours by a mere reshape.
 * Calling the encoder changes no member, but the position table has to be set from outside after
 * construction.
 */
#include "FluxTextEncoders/Model/Qwen35/Qwen35VisionEncoder.h"

#include <cmath>

#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

namespace fluxtext {

using tensor::Array;
using tensor::nn::Linear;

// Kernel and stride are equal, so the patches do not overlap and each pixel enters exactly one of
// them.
Qwen35PatchEmbed::Qwen35PatchEmbed(const Qwen35VisionConfig& c)
    : patchSize(c.patchSize), temporalPatchSize(c.temporalPatchSize), hiddenSize(c.hiddenSize) {
  const std::array<int, 3> kernel{int(c.temporalPatchSize), int(c.patchSize), int(c.patchSize)};
  registerChild("proj", proj = std::make_shared<tensor::nn::Conv3d>(c.inChannels, c.hiddenSize, kernel, kernel,
                                                                    std::array<int, 3>{0, 0, 0}, true));
}

Array Qwen35PatchEmbed::operator()(const Array& x, int64_t m) const {
  // The still image is doubled into two frames, so temporalPatchSize must be 2 for the convolution
  // to leave a time length of 1, as the reshape below expects.
  const Array frame = tensor::expandDims(tensor::astype(x, proj->weight.dtype()), 1);
  Array y = (*proj)(tensor::concatenate({frame, frame}, 1));  // [1, 1, gh, gw, hidden]
  const int64_t gh = y.shape(2), gw = y.shape(3);
  // Splitting both sides into blocks and swapping the middle axes puts the patches of one block
  // together. On a 4 × 4 grid with m = 2 the row-major patches 0, 1, 4, 5 come first, then 2, 3,
  // 6, 7.
  y = tensor::reshape(y, {1, gh / m, m, gw / m, m, hiddenSize});
  return tensor::reshape(tensor::transpose(y, {0, 1, 3, 2, 4, 5}), {1, gh * gw, hiddenSize});
}

Qwen35VisionAttention::Qwen35VisionAttention(int64_t hidden, int64_t heads)
    : numHeads(heads), headDim(hidden / heads), scale(std::pow(float(hidden / heads), -0.5f)) {
  registerChild("qkv", qkv = std::make_shared<Linear>(hidden, 3 * hidden, true));
  registerChild("proj", proj = std::make_shared<Linear>(hidden, hidden, true));
}

// One projection yields queries, keys and values, split along axis 2. Position enters through
// rotating queries and keys; values stay unrotated.
Array Qwen35VisionAttention::operator()(const Array& x, const Array& angles) const {
  const int64_t B = x.shape(0), N = x.shape(1);
  const Array all = tensor::reshape((*qkv)(x), {B, N, 3, numHeads, headDim});
  Array q = tensor::take(all, 0, 2), k = tensor::take(all, 1, 2), v = tensor::take(all, 2, 2);
  if (!angles.isNull()) {
    const int64_t half = headDim / 2;
    const Array cos = tensor::reshape(tensor::cos(angles), {1, N, 1, half});
    const Array sin = tensor::reshape(tensor::sin(angles), {1, N, 1, half});
    // Component d is rotated together with component d + half by the angle of its patch, the same
    // for every head. The cast back keeps float32 angles from widening a 16-bit stream.
    auto turn = [&](const Array& t) {
      const Array x1 = tensor::sliceAxis(t, -1, 0, half), x2 = tensor::sliceAxis(t, -1, half, 2 * half);
      return tensor::astype(tensor::concatenate({x1 * cos - x2 * sin, x1 * sin + x2 * cos}, -1), t.dtype());
    };
    q = turn(q);
    k = turn(k);
  }
  // Swapping axes 1 and 2 is its own inverse, so the same helper moves the heads forward for
  // attention and back afterwards.
  auto heads = [](const Array& t) { return tensor::transpose(t, {0, 2, 1, 3}); };
  const Array out =
      tensor::fast::scaledDotProductAttention(heads(q), heads(k), heads(v), scale, tensor::fast::AttentionMask());
  return (*proj)(tensor::reshape(heads(out), {B, N, numHeads * headDim}));
}

Qwen35VisionMLP::Qwen35VisionMLP(int64_t hidden, int64_t intermediate) {
  registerChild("linear_fc1", linear_fc1 = std::make_shared<Linear>(hidden, intermediate, true));
  registerChild("linear_fc2", linear_fc2 = std::make_shared<Linear>(intermediate, hidden, true));
}

Array Qwen35VisionMLP::operator()(const Array& x) const { return (*linear_fc2)(tensor::gelu((*linear_fc1)(x))); }

Qwen35VisionBlock::Qwen35VisionBlock(const Qwen35VisionConfig& c) {
  registerChild("attn", attn = std::make_shared<Qwen35VisionAttention>(c.hiddenSize, c.numHeads));
  registerChild("mlp", mlp = std::make_shared<Qwen35VisionMLP>(c.hiddenSize, c.intermediateSize));
  registerChild("norm1", norm1 = std::make_shared<tensor::nn::LayerNorm>(c.hiddenSize, 1e-6f));
  registerChild("norm2", norm2 = std::make_shared<tensor::nn::LayerNorm>(c.hiddenSize, 1e-6f));
}

// Each norm sits on the branch and not on the residual, so x passes through unnormalized.
Array Qwen35VisionBlock::operator()(const Array& x, const Array& angles) const {
  const Array h = x + (*attn)((*norm1)(x), angles);
  return h + (*mlp)((*norm2)(h));
}

Qwen35PatchMerger::Qwen35PatchMerger(const Qwen35VisionConfig& c)
    : spatialMergeSize(c.spatialMergeSize), mergedDim(c.hiddenSize * c.spatialMergeSize * c.spatialMergeSize) {
  registerChild("norm", norm = std::make_shared<tensor::nn::LayerNorm>(c.hiddenSize, 1e-6f));
  registerChild("linear_fc1", linear_fc1 = std::make_shared<Linear>(mergedDim, mergedDim, true));
  registerChild("linear_fc2", linear_fc2 = std::make_shared<Linear>(mergedDim, c.outHiddenSize, true));
}

// The norm runs at patch width, before the reshape lays m² consecutive patches side by side. With
// m = 2, 16 patches of width 1024 become 4 rows of width 4096.
Array Qwen35PatchMerger::operator()(const Array& x) const {
  const int64_t B = x.shape(0), N = x.shape(1), m2 = spatialMergeSize * spatialMergeSize;
  const Array merged = tensor::reshape((*norm)(x), {B, N / m2, mergedDim});
  return (*linear_fc2)(tensor::gelu((*linear_fc1)(merged)));
}

// The position table is not registered as a child, so whoever loads the weights must assign it, as
// Qwen35VLM::load does.
Qwen35VisionEncoder::Qwen35VisionEncoder(const Qwen35VisionConfig& c)
    : config(c),
      posEmbedStorage(tensor::zeros({c.numPositionEmbeddings, c.hiddenSize}, tensor::float32)),
      rotaryDim(c.hiddenSize / c.numHeads) {
  registerChild("patch_embed", patch_embed = std::make_shared<Qwen35PatchEmbed>(c));
  for (int64_t i = 0; i < c.depth; ++i) blocks.push_back(std::make_shared<Qwen35VisionBlock>(c));
  registerChildList("blocks", blocks);
  registerChild("merger", merger = std::make_shared<Qwen35PatchMerger>(c));
}

// Whole blocks are counted: 448 × 320 pixels with patch size 16 and m = 2 make 28 × 20 patches and
// 14 × 10 = 140 tokens.
int64_t Qwen35VisionEncoder::numOutputTokens(int64_t imageHeight, int64_t imageWidth) const {
  const int64_t m = config.spatialMergeSize;
  return ((imageHeight / config.patchSize) / m) * ((imageWidth / config.patchSize) / m);
}

namespace {

// Merge-block order of a [gh, gw] grid: for patch k its row-major grid index.
std::vector<int32_t> blockOrder(int64_t gh, int64_t gw, int64_t m) {
  // Both grid sides must be multiples of m, or the list comes out shorter than gh × gw and no
  // longer fits the arrays built from it.
  std::vector<int32_t> order;
  order.reserve(size_t(gh * gw));
  for (int64_t bh = 0; bh < gh / m; ++bh)
    for (int64_t bw = 0; bw < gw / m; ++bw)
      for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < m; ++j) order.push_back(int32_t((bh * m + i) * gw + bw * m + j));
  return order;
}

// For each point the two neighbouring table entries and the weight of the upper one; the lower one
// weighs 1 - frac.
struct Sample {
  std::vector<int32_t> floor, ceil;
  std::vector<float> frac;
};

// Align-corners sampling of n points over a table side of S entries.
Sample samplePositions(int64_t n, int64_t S) {
  Sample s;
  // The first point falls on entry 0 and the last on entry S - 1; a single point takes entry 0.
  // For n = 4 and S = 3 the step is 2/3, so point 2 lies at 1.33 with floor 1, ceil 2 and frac
  // 0.33.
  const float step = n > 1 ? float(S - 1) / float(n - 1) : 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const float p = n > 1 ? float(i) * step : 0.0f;
    // Both clamps keep the indices inside the table; at the last entry floor and ceil coincide.
    const int32_t f = std::min(int32_t(p), int32_t(S - 1));
    s.floor.push_back(f);
    s.ceil.push_back(std::min(f + 1, int32_t(S - 1)));
    s.frac.push_back(p - float(f));
  }
  return s;
}

}  // namespace

Array Qwen35VisionEncoder::interpolatePositionEmbeddings(int64_t gh, int64_t gw) const {
  // The table is read as a square, so 2304 entries mean a side of 48.
  const int64_t S = int64_t(std::sqrt(float(config.numPositionEmbeddings)));
  const Sample rows = samplePositions(gh, S), cols = samplePositions(gw, S);
  const int64_t n = gh * gw;
  std::vector<int32_t> idx[4];
  std::vector<float> wt[4];
  for (int64_t i = 0; i < gh; ++i)
    for (int64_t j = 0; j < gw; ++j) {
      const float fi = rows.frac[size_t(i)], fj = cols.frac[size_t(j)];
      const int32_t r0 = rows.floor[size_t(i)], r1 = rows.ceil[size_t(i)];
      const int32_t c0 = cols.floor[size_t(j)], c1 = cols.ceil[size_t(j)];
      idx[0].push_back(int32_t(r0 * S + c0));
      idx[1].push_back(int32_t(r0 * S + c1));
      idx[2].push_back(int32_t(r1 * S + c0));
      idx[3].push_back(int32_t(r1 * S + c1));
      // The four weights sum to 1: fi = 0.25 and fj = 0.5 give 0.375, 0.375, 0.125 and 0.125.
      wt[0].push_back((1 - fi) * (1 - fj));
      wt[1].push_back((1 - fi) * fj);
      wt[2].push_back(fi * (1 - fj));
      wt[3].push_back(fi * fj);
    }
  const Array table = tensor::astype(posEmbedStorage, tensor::float32);
  Array grid = tensor::zeros({n, config.hiddenSize});
  for (int c = 0; c < 4; ++c)
    grid =
        grid + tensor::take(table, Array::fromVector(idx[c], {n}, tensor::int32), 0) * Array::fromVector(wt[c], {n, 1});
  const int64_t m = config.spatialMergeSize;
  // The grid was filled row by row and is reordered here to line up with the patch embeddings.
  return tensor::take(grid, Array::fromVector(blockOrder(gh, gw, m), {n}, tensor::int32), 0);
}

// Half of the angles encode the row and half the column. A head width of 64 gives half = 32, 16
// frequencies and 32 angles per patch, the width attention reshapes to; the head width must
// therefore be a multiple of 4.
Array Qwen35VisionEncoder::compute2DRotaryEmb(int64_t gh, int64_t gw, int64_t m) const {
  const int64_t half = rotaryDim / 2;
  std::vector<float> inv;
  for (int64_t k = 0; k < half; k += 2) inv.push_back(1.0f / std::pow(10000.0f, float(k) / float(half)));
  const auto order = blockOrder(gh, gw, m);
  const int64_t q = int64_t(inv.size());
  std::vector<float> angles(order.size() * size_t(2 * q));
  for (size_t p = 0; p < order.size(); ++p) {
    // The row-major index is split back into its place: with gw = 4, index 6 is row 1, column 2.
    const int64_t r = order[p] / gw, c = order[p] % gw;
    for (int64_t k = 0; k < q; ++k) {
      angles[p * size_t(2 * q) + size_t(k)] = float(r) * inv[size_t(k)];
      angles[p * size_t(2 * q) + size_t(q + k)] = float(c) * inv[size_t(k)];
    }
  }
  return Array::fromVector(angles, {int64_t(order.size()), 2 * q});
}

Array Qwen35VisionEncoder::operator()(const Array& image) const {
  const int64_t gh = image.shape(1) / config.patchSize, gw = image.shape(2) / config.patchSize;
  const int64_t m = config.spatialMergeSize;
  Array x = (*patch_embed)(image, m);
  Array positions = interpolatePositionEmbeddings(gh, gw);
  positions.eval();
  x = x + tensor::astype(tensor::reshape(positions, {1, gh * gw, config.hiddenSize}), x.dtype());
  // The angles depend on the grid alone, so they are computed once and shared by the blocks.
  const Array angles = compute2DRotaryEmb(gh, gw, m);
  for (const auto& block : blocks) x = (*block)(x, angles);
  return (*merger)(x);
}

}  // namespace fluxtext
