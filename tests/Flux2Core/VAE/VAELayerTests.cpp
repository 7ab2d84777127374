/*
 * Tests the building blocks of the autoencoder one at a time: group and batch normalisation, the
 * residual block, resampling and spatial attention. Expected values come from a second
 * calculation, done on the host or composed from the layer's own sublayers, or from weights chosen
 * so that the answer is known beforehand. Weights are set through update by parameter path, and a
 * path left out keeps its value. Arrays here are batch, height, width, channels.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Flux2Core/VAE/AttentionBlock.h"
#include "Flux2Core/VAE/Resampling.h"
#include "Flux2Core/VAE/ResnetBlock2D.h"
#include "Flux2Core/VAE/VAENorms.h"
#include "Tensor/Tensor.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::maxAbsDiff;
using testing::randomArray;

// Group statistics computed value by value on the host: groups are runs of consecutive channels.
std::vector<float> hostGroupNorm(const Array& x, int64_t groups, float eps) {
  auto v = x.toVector<float>();
  const auto& s = x.shape();
  // P counts positions and per the channels in a group, so element (b, p, c) sits at (b * P + p) *
  // C + c. With 8 channels in 4 groups, group 1 is channels 2 and 3. The channel count must divide
  // evenly by the groups.
  const int64_t B = s[0], P = s[1] * s[2], C = s[3], per = C / groups;
  std::vector<float> out(v.size());
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t g = 0; g < groups; ++g) {
      double sum = 0, sq = 0;
      for (int64_t p = 0; p < P; ++p)
        for (int64_t c = g * per; c < (g + 1) * per; ++c) sum += v[(b * P + p) * C + c];
      const double mean = sum / double(P * per);
      for (int64_t p = 0; p < P; ++p)
        for (int64_t c = g * per; c < (g + 1) * per; ++c) sq += std::pow(v[(b * P + p) * C + c] - mean, 2);
      // The variance divides by the full count, not by one less, and eps is added inside the root,
      // which keeps the inverse finite for a constant group.
      const double inv = 1.0 / std::sqrt(sq / double(P * per) + eps);
      for (int64_t p = 0; p < P; ++p)
        for (int64_t c = g * per; c < (g + 1) * per; ++c)
          out[(b * P + p) * C + c] = float((v[(b * P + p) * C + c] - mean) * inv);
    }
  }
  return out;
}

TEST(Flux2GroupNorm, NormalisesRunsOfConsecutiveChannels) {
  GroupNorm norm(4, 8, 1e-6f);
  // A per-channel offset that a wrong grouping would leak into the result.
  Array x = randomArray({2, 3, 3, 8}, 1) + tensor::arange(0.0, 8.0, 1.0) * 3.0f;
  Array w = randomArray({8}, 2), b = randomArray({8}, 3);
  norm.update({{"weight", w}, {"bias", b}});
  Array expected = Array::fromVector(hostGroupNorm(x, 4, 1e-6f), x.shape()) * w + b;
  EXPECT_LE(maxAbsDiff(norm(x), expected), 1e-4f);
  // bf16 input: statistics in float32, result promoted with the float32 affine arrays.
  EXPECT_EQ(norm(tensor::astype(x, tensor::bfloat16)).dtype(), tensor::float32);
  // A constant input is zero once its mean is removed, so the weight has nothing to scale and just
  // the bias remains.
  EXPECT_LE(maxAbsDiff(norm(tensor::full({1, 2, 2, 8}, 5.0)), tensor::broadcastTo(b, {1, 2, 2, 8})), 1e-5f);
}

TEST(Flux2BatchNorm, InferenceUsesRunningStatisticsTrainingMovesThem) {
  BatchNorm2d bn(3, 1e-5f, 0.1f, true);
  Array x = randomArray({2, 2, 2, 3}, 4, 2.0);
  // The running mean starts at 0 and the running variance at 1, so inference on a new layer
  // divides by sqrt(1 + eps) and does nothing else.
  EXPECT_LE(maxAbsDiff(bn(x, false), x / std::sqrt(1.0f + 1e-5f)), 1e-6f);

  // Reducing over batch, height and width leaves one statistic per channel.
  Array mean = tensor::mean(x, {0, 1, 2}), var = tensor::var(x, {0, 1, 2});
  Array trained = bn(x, true);
  EXPECT_LE(maxAbsDiff(trained, (x - mean) / tensor::sqrt(var + 1e-5f)), 1e-5f);
  // With a momentum of 0.1 the new value is 0.9 × old + 0.1 × batch. Starting from 0 the mean
  // becomes 0.1 × mean, and starting from 1 the variance becomes 0.9 + 0.1 × var.
  EXPECT_LE(maxAbsDiff(bn.runningMean, mean * 0.1f), 1e-6f);
  EXPECT_LE(maxAbsDiff(bn.runningVar, var * 0.1f + 0.9f), 1e-6f);

  // The last argument turns tracking off: a training call then leaves the running values at 0 and
  // 1.
  BatchNorm2d fixed(3, 1e-5f, 0.1f, false);
  fixed(x, true);
  EXPECT_EQ(maxAbsDiff(fixed.runningMean, tensor::zeros({3})), 0.0f);
  EXPECT_EQ(maxAbsDiff(fixed.runningVar, tensor::ones({3})), 0.0f);
  // The running statistics are stored arrays, outside the parameter tree.
  EXPECT_EQ(testing::keysOf(bn.parameters()), (std::vector<std::string>{"bias", "weight"}));
}

TEST(Flux2ResnetBlock, ShortcutOnlyWhenWidthChanges) {
  tensor::random::seed(31);
  // No output width means the same as the input, so the block can add its input directly and has
  // no shortcut weights.
  ResnetBlock2D same(8, std::nullopt, 2);
  EXPECT_EQ(same.convShortcut, nullptr);
  EXPECT_EQ(same.parameters().count("convShortcut.weight"), 0u);
  ResnetBlock2D wider(8, 16, 2);
  ASSERT_NE(wider.convShortcut, nullptr);
  EXPECT_EQ(wider.convShortcut->weight.shape(), (tensor::Shape{16, 1, 1, 8}));

  Array x = randomArray({1, 4, 4, 8}, 5);
  // Rebuilds the main path from the block's own sublayers, without the residual. The checks add
  // the plain input for equal widths and the shortcut's output otherwise, since 8 channels cannot
  // be added to 16.
  auto branch = [](const ResnetBlock2D& r, const Array& in) {
    Array h = (*r.conv1)(tensor::silu((*r.norm1)(in)));
    return (*r.conv2)(tensor::silu((*r.norm2)(h)));
  };
  EXPECT_LE(maxAbsDiff(same(x), branch(same, x) + x), 1e-5f);
  EXPECT_LE(maxAbsDiff(wider(x), branch(wider, x) + (*wider.convShortcut)(x)), 1e-5f);
}

TEST(Flux2Resampling, SizesAndNearestNeighbourCopies) {
  Downsample2D down(2);
  EXPECT_EQ(down(tensor::zeros({1, 8, 8, 2})).shape(), (tensor::Shape{1, 4, 4, 2}));
  // One padded row makes 7 into 8, and windows of 3 at stride 2 then start at 0, 2 and 4. A
  // further start at 6 would run past the end.
  EXPECT_EQ(down(tensor::zeros({1, 7, 7, 2})).shape(), (tensor::Shape{1, 3, 3, 2}));
  // Zero padding after the end only: the last output sees one real row and column.
  Array ones = tensor::ones({1, 4, 4, 1});
  Downsample2D sum(1);
  sum.update({{"conv.weight", tensor::ones({1, 3, 3, 1})}, {"conv.bias", tensor::zeros({1})}});
  // An all-ones kernel counts the real cells under each window: 3 × 3 in the first corner, 3 × 2
  // where one side is padded, and 2 × 2 in the last corner.
  EXPECT_EQ(sum(ones).toVector<float>(), (std::vector<float>{9, 6, 6, 4}));

  Upsample2D up(1);
  // The kernel has a one at its centre and zeros elsewhere, so the convolution passes its input
  // through and the output shows the nearest-neighbour copies themselves.
  up.update({{"conv.weight",
              tensor::sliceUpdate(tensor::zeros({1, 3, 3, 1}), tensor::ones({1, 1, 1, 1}), {0, 1, 1, 0}, {1, 2, 2, 1})},
             {"conv.bias", tensor::zeros({1})}});
  Array x = Array::fromVector<float>({1, 2, 3, 4}, {1, 2, 2, 1});
  Array doubled = up(x);
  EXPECT_EQ(doubled.shape(), (tensor::Shape{1, 4, 4, 1}));
  EXPECT_EQ(doubled.toVector<float>(), (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
}

// Reference for a single head: flattens the image into a row of positions, forms the whole score
// matrix at once, scales by the root of the channel count and adds the input back.
Array refSpatialAttention(const AttentionBlock& a, const Array& x) {
  const auto& s = x.shape();
  Array h = tensor::reshape((*a.groupNorm)(x), {s[0], s[1] * s[2], s[3]});
  Array q = (*a.toQ)(h), k = (*a.toK)(h), v = (*a.toV)(h);
  Array w = tensor::softmax(tensor::matmul(q, tensor::swapaxes(k, 1, 2)) / std::sqrt(float(s[3])), -1);
  return tensor::reshape((*a.toOut)(tensor::matmul(w, v)), s) + x;
}

TEST(Flux2SpatialAttention, QueryChunksGiveTheWholeMatrixResult) {
  tensor::random::seed(32);
  AttentionBlock attn(8, 1, 2);
  EXPECT_EQ(attn.headDim, 8);
  Array x = randomArray({2, 5, 3, 8}, 6);
  Array expected = refSpatialAttention(attn, x);
  // The chunk budget may change how many query rows are scored at once, but not the result. A
  // budget of 1 is smaller than a single row of 15 scores and must still get through the whole
  // image.
  for (int64_t elements : {int64_t{1} << 23, int64_t{45}, int64_t{16}, int64_t{1}}) {
    attn.scoreElementsPerChunk = elements;  // 15 positions: one, three, fifteen chunks
    EXPECT_LE(maxAbsDiff(attn(x), expected), 1e-5f) << elements;
  }
}

TEST(Flux2SpatialAttention, EqualKeysAverageTheValues) {
  AttentionBlock attn(4, 1, 2);
  Array v = randomArray({4, 4}, 7);
  // Zero keys make every score 0, so softmax gives each of the 6 positions a weight of 1/6
  // whatever the queries are. The identity in toOut passes that mean through, leaving mean plus
  // input.
  attn.update({{"toK.weight", tensor::zeros({4, 4})},
               {"toK.bias", tensor::zeros({4})},
               {"toOut.weight", tensor::eye(4)},
               {"toOut.bias", tensor::zeros({4})}});
  Array x = randomArray({1, 2, 3, 4}, 8);
  Array values = (*attn.toV)(tensor::reshape((*attn.groupNorm)(x), {1, 6, 4}));
  Array meanV = tensor::broadcastTo(tensor::mean(values, 1, true), {1, 6, 4});
  EXPECT_LE(maxAbsDiff(attn(x), tensor::reshape(meanV, {1, 2, 3, 4}) + x), 1e-5f);
}

}  // namespace
}  // namespace flux2
