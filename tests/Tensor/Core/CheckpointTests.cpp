// Checkpointed blocks: the same values and gradients as the plain ones, while the backward pass of a
// deep stack keeps only the blocks' inputs alive instead of every intermediate.
#include "TestUtil.h"

namespace tensor {
namespace {

constexpr int kBlocks = 20;
constexpr int64_t kRows = 512, kWidth = 32;

// One block: a = x·W, x + sin(a)·cos(a)·0.1. Its backward pass needs a, sin(a) and cos(a), three
// activations of x's size; the weights are small next to them.
std::vector<Array> block(const std::vector<Array>& in) {
  Array a = matmul(in[0], in[1]);
  return {add(in[0], multiply(multiply(sin(a), cos(a)), 0.1f))};
}

struct StackRun {
  std::vector<Array> grads;
  float loss = 0;
  size_t peak = 0;  // bytes above what was live before the call
};

StackRun runStack(bool checkpointed, const Array& x, const std::vector<Array>& weights) {
  ArrayFunction step = checkpointed ? checkpoint(block) : ArrayFunction(block);
  auto loss = [&](const std::vector<Array>& p) {
    Array h = p[0];
    for (int i = 0; i < kBlocks; ++i) h = step({h, p[1 + i]})[0];
    return std::vector<Array>{sum(square(h))};
  };
  std::vector<Array> args{x};
  args.insert(args.end(), weights.begin(), weights.end());
  std::vector<int> argnums;
  for (int i = 0; i <= kBlocks; ++i) argnums.push_back(i);
  const size_t base = memory::activeMemory();
  memory::resetPeakMemory();
  StackRun r;
  {
    auto [values, grads] = valueAndGrad(loss, argnums)(args);
    eval(grads);
    r.loss = values[0].item<float>();
    r.grads = grads;
  }
  r.peak = memory::peakMemory() - base;
  return r;
}

TEST(Checkpoint, DeepStackGivesTheSameGradientsWithALowerPeak) {
  const Array x = test::randomArray({kRows, kWidth}, 1);
  std::vector<Array> weights;
  for (int i = 0; i < kBlocks; ++i) weights.push_back(multiply(test::randomArray({kWidth, kWidth}, 10 + i), 0.1f));
  eval(weights);
  const StackRun plain = runStack(false, x, weights);
  const StackRun saved = runStack(true, x, weights);
  EXPECT_EQ(saved.loss, plain.loss);
  ASSERT_EQ(saved.grads.size(), plain.grads.size());
  for (size_t i = 0; i < plain.grads.size(); ++i)
    EXPECT_EQ(saved.grads[i].toVector<float>(), plain.grads[i].toVector<float>()) << "argument " << i;
  // Without checkpointing the loss is reached with the three intermediates of every block alive;
  // with it only the 21 block inputs, and later the intermediates of the block whose backward pass
  // is running (the weights' gradients are small).
  const size_t activation = kRows * kWidth * 4;
  EXPECT_GE(plain.peak, size_t(4 * kBlocks) * activation);
  EXPECT_LE(saved.peak, size_t(kBlocks + 1 + 10) * activation);
}

TEST(Checkpoint, ForwardValuesAndOutputsBehaveLikeTheFunction) {
  const Array a = test::randomArray({3}, 2), b = test::randomArray({3}, 3);
  auto two = checkpoint([](const std::vector<Array>& in) {
    return std::vector<Array>{multiply(in[0], in[1]), exp(in[0])};
  });
  // Untraced calls just run the function.
  auto out = two({a, b});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].toVector<float>(), multiply(a, b).toVector<float>());
  // Both outputs feed the loss: their cotangents reach the inputs through one recomputation.
  auto g = grad(
      [&](const std::vector<Array>& in) {
        auto o = two(in);
        return std::vector<Array>{add(sum(o[0]), sum(o[1]))};
      },
      {0, 1})({a, b});
  test::expectNear(g[0].toVector<float>(), add(b, exp(a)).toVector<float>(), 1e-6f);
  test::expectNear(g[1].toVector<float>(), a.toVector<float>(), 1e-6f);
  // Only one output used: the other's cotangent counts as zero.
  auto g1 = grad([&](const std::vector<Array>& in) { return std::vector<Array>{sum(two(in)[1])}; })({a, b});
  test::expectNear(g1[0].toVector<float>(), exp(a).toVector<float>(), 1e-6f);
  // A function with no outputs gives none.
  auto none = checkpoint([](const std::vector<Array>&) { return std::vector<Array>{}; });
  EXPECT_TRUE(none({a}).empty());
}

}  // namespace
}  // namespace tensor
