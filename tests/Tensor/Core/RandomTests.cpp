// Random streams: reproducible from a key or seed, independent of thread count, right moments.
#include "TestUtil.h"

namespace tensor {
namespace {

TEST(Random, KeysAndSeedsReproduce) {
  Array k = random::key(42);
  EXPECT_EQ(k.shape(), (Shape{2}));
  // The same explicit key gives the same numbers on both calls, so drawing from a key does not use
  // it up.
  EXPECT_EQ(random::uniform({100}, float32, 0, 1, k).toVector<float>(),
            random::uniform({100}, float32, 0, 1, k).toVector<float>());
  Array parts = random::split(k, 3);
  EXPECT_EQ(parts.shape(), (Shape{3, 2}));
  // Each row of the split is itself a key of shape {2}; an integer index in take drops the row
  // axis, so rows 0 and 1 can be passed directly as keys.
  EXPECT_NE(random::normal({8}, float32, 0, 1, take(parts, 0, 0)).toVector<float>(),
            random::normal({8}, float32, 0, 1, take(parts, 1, 0)).toVector<float>());
  random::seed(7);
  std::vector<float> a = random::normal({16}).toVector<float>();
  std::vector<float> a2 = random::normal({16}).toVector<float>();
  random::seed(7);
  EXPECT_EQ(random::normal({16}).toVector<float>(), a);
  EXPECT_NE(a, a2);  // the default key advances
  {
    // A scope opened with 7 starts the default stream where seed(7) does, so its first draw is a
    // again.
    random::KeyScope scope(7);
    EXPECT_EQ(random::normal({16}).toVector<float>(), a);
  }
  // Leaving the scope restores the state before it: the stream continues where it was.
  random::seed(7);
  // This draw is thrown away but needed: it moves the default stream on one step, so the draw
  // after the scope must be a2, not a.
  random::normal({16});
  {
    random::KeyScope scope(123);
    random::normal({16});
  }
  EXPECT_EQ(random::normal({16}).toVector<float>(), a2);
}

TEST(Random, IndependentOfThreadCount) {
  Array k = random::key(3);
  const int saved = backend::threadCount();
  backend::setThreadCount(1);
  std::vector<float> one = random::normal({100000}, float32, 0, 1, k).toVector<float>();
  // Taking at least 2 keeps the comparison meaningful when the saved count is 1.
  backend::setThreadCount(std::max(2, saved));
  std::vector<float> many = random::normal({100000}, float32, 0, 1, k).toVector<float>();
  backend::setThreadCount(saved);
  EXPECT_EQ(one, many);
}

TEST(Random, DistributionsHaveTheirMoments) {
  Array k = random::key(11);
  // Converting to float32 first lets one helper serve bfloat16 and bernoulli draws as well. The
  // variance divides by n, not n - 1.
  auto moments = [](const Array& a) {
    std::vector<float> v = astype(a, float32).toVector<float>();
    double m = 0, s = 0;
    for (float f : v) m += f;
    m /= double(v.size());
    for (float f : v) s += (f - m) * (f - m);
    return std::pair<double, double>{m, s / double(v.size())};
  };
  auto [um, uv] = moments(random::uniform({50000}, float32, 2, 4, k));
  EXPECT_NEAR(um, 3.0, 0.02);
  // A uniform range of width w has variance w * w / 12, here 2 * 2 / 12.
  EXPECT_NEAR(uv, 4.0 / 12, 0.01);
  auto [nm, nv] = moments(random::normal({50000}, bfloat16, 1, 2, k));
  EXPECT_NEAR(nm, 1.0, 0.05);
  // The scale argument 2 is a standard deviation, hence a variance of 4.
  EXPECT_NEAR(nv, 4.0, 0.1);
  Array ints = random::randint(-3, 5, {20000}, int32, k);
  EXPECT_GE(min(ints).item<int>(), -3);
  // The upper bound 5 is exclusive, so the largest possible draw is 4.
  EXPECT_LE(max(ints).item<int>(), 4);
  auto [bm, bv] = moments(random::bernoulli(Array(0.25f), {20000}, k));
  EXPECT_NEAR(bm, 0.25, 0.02);
  auto [gm, gv] = moments(random::gumbel({50000}, float32, k));
  EXPECT_NEAR(gm, 0.5772, 0.03);
  Array t = random::truncatedNormal(Array(-1.0f), Array(1.0f), {5000}, float32, k);
  EXPECT_GE(min(t).item<float>(), -1.0f);
  EXPECT_LE(max(t).item<float>(), 1.0f);
  // Categorical from logits favouring index 2.
  Array logits = log(Array::fromVector(std::vector<float>{0.1f, 0.2f, 0.7f}, {3}));
  Array draws = random::categorical(logits, -1, 20000, k);
  EXPECT_EQ(draws.shape(), (Shape{20000}));
  // The weights 0.1, 0.2 and 0.7 sum to 1, so their logs are already normalized and index 2 should
  // make up about 70% of the draws.
  EXPECT_NEAR(mean(astype(equal(draws, Array(2)), float32)).item<float>(), 0.7f, 0.02f);
  // Without a count, there is one draw per row and the category axis disappears: {1, 3} gives {1}.
  EXPECT_EQ(random::categorical(reshape(logits, {1, 3}), -1, std::nullopt, k).shape(), (Shape{1}));
  EXPECT_EQ(random::bits({5}, 2, k).dtype(), uint16);
}

}  // namespace
}  // namespace tensor
