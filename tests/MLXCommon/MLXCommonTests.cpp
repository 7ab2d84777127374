// The speech package's shared helpers: cache-limit leases, memory figures, weight loading,
// quantized layers, the Slaney mel spectrogram and the LSTM layers.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "MLXCommon/CacheLimitCoordinator.h"
#include "MLXCommon/CommonWeightLoader.h"
#include "MLXCommon/EncodecLSTM.h"
#include "MLXCommon/MetalBudget.h"
#include "MLXCommon/ModuleMemory.h"
#include "MLXCommon/SDPA.h"
#include "MLXCommon/SlaneyMel.h"
#include "MLXCommon/WeightLoadingError.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

namespace mlxcommon {
namespace {

using tensor::Array;
namespace fs = std::filesystem;
// The 64-bit one keeps products such as 4 * GiB out of int arithmetic, where they would overflow.
constexpr int64_t GiB = int64_t(1) << 30;

// Both sides are cast to float32 first, so arrays of different types can be compared. The result
// is the single largest elementwise gap, which lets one bound cover the whole array.
float maxDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::astype(a, tensor::float32) - tensor::astype(b, tensor::float32)))
      .item<float>();
}

// The generator is seeded once per process and each call draws a new 64-bit suffix, so two calls
// with the same name get different folders. The caller removes the folder when done.
fs::path freshFolder(const std::string& name) {
  static std::mt19937_64 rng(std::random_device{}());
  const auto dir = fs::temp_directory_path() / ("mlxcommon-" + name + "-" + std::to_string(rng()));
  fs::create_directories(dir);
  return dir;
}

// Holds the limit in a plain field that the coordinator reads and writes through two lambdas. Both
// capture this, so the object must stay in place and outlive its coordinator and leases; the tests
// declare it first for that reason.
struct FakeLimit {
  int64_t limit;
  // Counts writes, which tells "left alone" apart from "set again to the same value".
  int sets = 0;
  std::shared_ptr<MLXCacheLimitCoordinator> coordinator() {
    return MLXCacheLimitCoordinator::create([this] { return limit; },
                                            [this](int64_t v) {
                                              limit = v;
                                              ++sets;
                                            });
  }
};

// With 1 and 2 GiB leased over a baseline of 4, the limit follows the smallest live ceiling: 1,
// still 1, then 2 once the first lease ends, then 4 when none is left.
TEST(CacheLimitCoordinator, AppliesTheSmallestCeilingAndRestoresTheBaseline) {
  FakeLimit f{4 * GiB};
  auto c = f.coordinator();
  auto one = c->acquire(1 * GiB);
  EXPECT_EQ(f.limit, 1 * GiB);
  auto two = c->acquire(2 * GiB);
  EXPECT_EQ(f.limit, 1 * GiB);
  one->release();
  EXPECT_EQ(f.limit, 2 * GiB);
  one->release();  // a second release changes nothing
  EXPECT_EQ(f.limit, 2 * GiB);
  two.reset();  // destroying the lease gives it back
  EXPECT_EQ(f.limit, 4 * GiB);
  EXPECT_TRUE(c->idle());
}

TEST(CacheLimitCoordinator, NeverRaisesTheLimitAndAdoptsOutsideChanges) {
  FakeLimit zero{0};
  auto c0 = zero.coordinator();
  // A limit of 0 is already below the 2 GiB ceiling. The write count shows the coordinator does
  // not touch it at all.
  auto lease = c0->acquire(2 * GiB);
  EXPECT_EQ(zero.limit, 0);
  EXPECT_EQ(zero.sets, 0);

  FakeLimit f{4 * GiB};
  auto c = f.coordinator();
  auto a = c->acquire(2 * GiB);
  // The limit now differs from the 2 GiB the coordinator last set. The next acquire takes 3 GiB as
  // the new baseline, so the limit becomes min(3, 2, 8) = 2, and releasing both leases returns to
  // 3 rather than the original 4.
  f.limit = 3 * GiB;  // somebody else
  auto b = c->acquire(8 * GiB);
  EXPECT_EQ(f.limit, 2 * GiB);
  a.reset();
  b.reset();
  EXPECT_EQ(f.limit, 3 * GiB);

  // A negative ceiling gets no lease, while 0 is a valid ceiling that takes the limit down to
  // nothing.
  EXPECT_EQ(c->acquire(-1), nullptr);
  auto zeroCeiling = c->acquire(0);
  ASSERT_NE(zeroCeiling, nullptr);
  EXPECT_EQ(f.limit, 0);
}

TEST(CacheLimitCoordinator, DefaultCeilings) {
  struct Case {
    int64_t memory, ceiling;
  };
  // The cases fit a quarter of the memory, rounded down, capped at 2 GiB and floored at 0. One
  // byte under 8 GiB gives (2^33 - 1) / 4 = 2147483647, just below the cap, and 3 bytes give 0.
  for (const Case c : {Case{16 * GiB, 2 * GiB}, Case{8 * GiB, 2 * GiB}, Case{8 * GiB - 1, 2147483647},
                       Case{6 * GiB, 3 * GiB / 2}, Case{4 * GiB, GiB}, Case{3, 0}, Case{-5, 0}})
    EXPECT_EQ(MLXCacheLimitPolicy::defaultCeiling(c.memory), c.ceiling) << c.memory;
  // A default ceiling that works out to 0 yields no lease, unlike an explicit acquire(0). Neither
  // call therefore changes the process-wide coordinator.
  EXPECT_EQ(MLXCacheLimitCoordinator::shared().acquireDefault(3), nullptr);
  EXPECT_EQ(MLXCacheLimitCoordinator::shared().acquireDefault(-1), nullptr);
}

TEST(MemoryBudget, EstimatesNeverGoNegativeAndPinningKeepsTheLimit) {
  // The 0.1 GiB left over is smaller than the headroom, so the result stops at 0. A limit of 0
  // means there is no estimate, which is reported as nullopt and not as zero bytes.
  EXPECT_EQ(MetalBudget::availableBytes(10 * GiB, int64_t(9.9 * double(GiB))), 0);
  EXPECT_EQ(MetalBudget::availableBytes(0, 5), std::nullopt);
  EXPECT_EQ(MetalBudget::availableBytes(2 * GiB, GiB), GiB - MetalBudget::kHeadroomBytes);
  const int64_t before = MetalBudget::pinMemory(0.5);
  // unpinMemory returns the limit that was in force, so its result reveals what the pin had set:
  // half of the recommended working set.
  EXPECT_EQ(MetalBudget::unpinMemory(), int64_t(0.5 * double(MetalBudget::maxRecommendedWorkingSet())));
  MetalBudget::unpinMemory();
  (void)before;
}

TEST(ModuleMemory, CountsAndClearsParametersAndScopesRandomState) {
  struct Two : tensor::nn::Module {
    Array a = tensor::zeros({4, 8}), b = tensor::zeros({8}, tensor::bfloat16);
    Two() {
      registerParameter("a", a);
      registerParameter("b", b);
    }
  } m;
  // 4 x 8 float32 values take 128 bytes and 8 bfloat16 values take 16, which makes 144.
  EXPECT_EQ(parameterMemoryBytes(m), 144);
  clearParameters(m);
  EXPECT_EQ(parameterMemoryBytes(m), 0);
  // Registration ties the module to the member itself, so clearing replaces m.a too, here with an
  // empty int32 array. Code that still holds the module must not expect the old type or shape.
  EXPECT_EQ(m.a.dtype(), tensor::int32);

  tensor::random::seed(99);
  const auto expected = tensor::random::uniform({3}).toVector<float>();
  // Seeding again rewinds the generator to where expected was drawn. Two scoped draws follow, and
  // the last draw must still equal expected, which it would not if either scope had advanced the
  // global state.
  tensor::random::seed(99);
  const auto inside1 = withThrowawayRandomState([] { return tensor::random::uniform({3}).toVector<float>(); });
  const auto inside2 = withThrowawayRandomState([] { return tensor::random::uniform({3}).toVector<float>(); });
  EXPECT_EQ(inside1, inside2);
  EXPECT_EQ(tensor::random::uniform({3}).toVector<float>(), expected);
}

TEST(CommonWeightLoader, ReadsEverySafetensorsFileOfAFolder) {
  const fs::path dir = freshFolder("weights");
  tensor::io::saveSafetensors((dir / "a.safetensors").string(),
                              {{"encoder.conv.weight", tensor::ones({2})}, {"shared", tensor::zeros({1})}});
  // The text file must be skipped by its extension; the count of 2 below covers only the tensors
  // of a.safetensors.
  std::ofstream(dir / "notes.txt") << "not weights";
  WeightMap all = CommonWeightLoader::loadAllSafetensors(dir);
  EXPECT_EQ(all.size(), 2u);
  tensor::io::saveSafetensors((dir / "b.safetensors").string(), {{"decoder.conv.weight", tensor::ones({3})}});
  // Across both files only encoder.conv.weight carries the prefix, so shared and
  // decoder.conv.weight are dropped. The flag decides whether the prefix is cut from the key or
  // kept.
  const WeightMap stripped = CommonWeightLoader::loadAllSafetensors(dir, std::string("encoder."), true);
  ASSERT_EQ(stripped.size(), 1u);
  EXPECT_EQ(stripped.begin()->first, "conv.weight");
  EXPECT_EQ(CommonWeightLoader::loadAllSafetensors(dir, std::string("encoder."), false).begin()->first,
            "encoder.conv.weight");

  const fs::path upper = freshFolder("upper");
  // The extension match is case-sensitive, so this folder counts as having no weights although it
  // holds a readable file.
  tensor::io::saveSafetensors((upper / "weights.SAFETENSORS").string(), {{"x", tensor::ones({1})}});
  try {
    CommonWeightLoader::loadAllSafetensors(upper);
    FAIL();
  } catch (const WeightLoadingError& e) {
    EXPECT_EQ(e.kind(), WeightLoadingError::Kind::noWeightsFound);
    EXPECT_EQ(std::string(e.what()), "No safetensors files found in: " + upper.string());
  }
  fs::remove_all(dir);
  fs::remove_all(upper);
}

TEST(CommonWeightLoader, AppliesWhatIsPresentAndTransposesConvolutions) {
  tensor::nn::Linear linear(4, 2);
  // Keeps a handle to the original bias. Comparing ids afterwards proves the array was not
  // replaced, which equal values alone would not.
  const Array bias = linear.bias;
  CommonWeightLoader::applyLinearWeights(linear, "p", {{"p.weight", tensor::ones({2, 4})}});
  EXPECT_EQ(linear.weight.toVector<float>(), std::vector<float>(8, 1.0f));
  EXPECT_EQ(linear.bias.id(), bias.id());

  tensor::nn::Conv1d conv(1, 512, 7);
  // The checkpoint order [out, in, kernel] becomes [out, kernel, in], so {512, 1, 7} turns into
  // {512, 7, 1}.
  CommonWeightLoader::applyConv1dWeights(conv, "c", {{"c.weight", tensor::zeros({512, 1, 7})}}, true);
  EXPECT_EQ(conv.weight.shape(), (tensor::Shape{512, 7, 1}));
  tensor::nn::ConvTranspose1d up(1024, 512, 4);
  // Transposed convolutions are stored as [in, out, kernel], so the first axis has to move to the
  // end: {1024, 512, 4} becomes {512, 4, 1024}. Swapping the last two axes, as for Conv1d, would
  // give the wrong layout.
  CommonWeightLoader::applyConvTransposed1dWeights(up, "u", {{"u.weight", tensor::zeros({1024, 512, 4})}}, true);
  EXPECT_EQ(up.weight.shape(), (tensor::Shape{512, 4, 1024}));

  // A plain layer takes only the weight of a packed checkpoint.
  tensor::nn::Linear plain(64, 2, false);
  // The 16 words per row hold 64 values of 8 bits. They are stored as they are, still uint32, and
  // the scales are passed over without an error.
  CommonWeightLoader::applyQuantizedLinearWeights(
      plain, "q", {{"q.weight", tensor::zeros({2, 16}, tensor::uint32)}, {"q.scales", tensor::ones({2, 1})}});
  EXPECT_EQ(plain.weight.dtype(), tensor::uint32);
}

TEST(QuantizedLayers, PlaceholdersHaveThePackedShapes) {
  // Values are packed into 32-bit words, so a row of 1024 inputs at 4 bits needs 1024 * 4 / 32 =
  // 128 words, and 256 at 8 bits. One scale serves 64 inputs, which gives 16 per row. Zero bits
  // selects a plain layer.
  const auto four = makeMaybeQuantizedLinear(1024, 2048, false, 64, 4);
  ASSERT_TRUE(isQuantized(*four));
  EXPECT_EQ(four->weight.shape(), (tensor::Shape{2048, 128}));
  EXPECT_EQ(four->weight.dtype(), tensor::uint32);
  // The static_cast is valid only because the ASSERT above ends the test when the layer is not
  // quantized.
  const auto& q = static_cast<const tensor::nn::QuantizedLinear&>(*four);
  EXPECT_EQ(q.scales.shape(), (tensor::Shape{2048, 16}));
  EXPECT_EQ(q.scales.dtype(), tensor::bfloat16);
  EXPECT_TRUE(four->isFrozen("weight"));
  EXPECT_EQ(makeMaybeQuantizedLinear(1024, 2048, false, 64, 8)->weight.shape(), (tensor::Shape{2048, 256}));
  EXPECT_FALSE(isQuantized(*makeMaybeQuantizedLinear(1024, 2048, false, 64, 0)));

  PreQuantizedEmbedding embedding(10, 64, 32, 4);
  // Quantizing real values gives weight, scales and biases that fit together. The same table then
  // serves both directions: ids to 64-wide vectors, and 64-wide vectors to scores over the 10
  // rows.
  const auto packed = tensor::quantize(tensor::random::normal({10, 64}), 32, 4);
  CommonWeightLoader::applyQuantizedEmbeddingWeights(
      embedding, "e", {{"e.weight", packed.weight}, {"e.scales", packed.scales}, {"e.biases", packed.biases}});
  EXPECT_EQ(embedding(tensor::zeros({2, 5}, tensor::int32)).shape(), (tensor::Shape{2, 5, 64}));
  EXPECT_EQ(embedding.asLinear(tensor::zeros({1, 3, 64})).shape(), (tensor::Shape{1, 3, 10}));
}

TEST(QuantizedLayers, VerifyingLoadsNameTheMismatch) {
  // For 1024 inputs, 8 outputs, group size 64 and 8 bits, the layer expects a weight of [8, 256]
  // and scales of [8, 16]. Each case below departs from that in one respect.
  auto layer = preQuantized(1024, 8, false, 64, 8);
  struct Case {
    WeightMap weights;
    WeightLoadingError::Kind kind;
    std::string message;
  };
  // The bit width is worked out from the weight: 128 words * 32 / 1024 inputs = 4 bits. The group
  // size comes from the scales: 1024 / 32 = 32. With 30 scales the division leaves a remainder, so
  // no group size can be named and the plain shape error is reported.
  const std::vector<Case> cases = {
      {{}, WeightLoadingError::Kind::quantizedWeightMissing, "Quantized weight missing from checkpoint: p.weight"},
      {{{"p.weight", tensor::zeros({8, 256}, tensor::uint32)}},
       WeightLoadingError::Kind::quantizedScalesMissing,
       "Quantized weight p.weight has no matching p.scales"},
      {{{"p.weight", tensor::zeros({8, 128}, tensor::uint32)}, {"p.scales", tensor::zeros({8, 16})}},
       WeightLoadingError::Kind::bitsMismatch,
       "Quantization mismatch at p: config declares 8-bit weights but the checkpoint is packed 4-bit. Fix the model "
       "config's quantization_bits rather than loading it as 8-bit."},
      {{{"p.weight", tensor::zeros({8, 256}, tensor::uint32)}, {"p.scales", tensor::zeros({8, 32})}},
       WeightLoadingError::Kind::groupSizeMismatch,
       "Quantization mismatch at p: config declares group size 64 but the checkpoint's scales imply 32. Fix the "
       "model config's quantization_group_size."},
      {{{"p.weight", tensor::zeros({8, 256}, tensor::uint32)}, {"p.scales", tensor::zeros({8, 30})}},
       WeightLoadingError::Kind::shapeMismatch,
       "Weight shape mismatch at p.scales: expected [8, 16], got [8, 30]"}};
  for (const auto& c : cases) {
    try {
      CommonWeightLoader::applyCheckedQuantizedLinearWeights(*layer, "p", c.weights);
      // ADD_FAILURE records the miss and goes on, so the remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const WeightLoadingError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // After five rejected loads the same layer still accepts a matching checkpoint. Biases are not
  // required.
  CommonWeightLoader::applyCheckedQuantizedLinearWeights(
      *layer, "p", {{"p.weight", tensor::ones({8, 256}, tensor::uint32)}, {"p.scales", tensor::ones({8, 16})}});
  EXPECT_EQ(layer->weight.toVector<uint32_t>()[0], 1u);
}

// Attention by a direct loop, one batch: q [L, H·D], k and v [S, Hkv·D], each query head reading
// the key and value head of its group → [L, H·D].
std::vector<float> attentionByLoop(const std::vector<float>& q, const std::vector<float>& k,
                                   const std::vector<float>& v, int64_t L, int64_t S, int64_t H, int64_t Hkv, int64_t D,
                                   float scale) {
  std::vector<float> out(size_t(L * H * D));
  for (int64_t h = 0; h < H; ++h) {
    // Query heads share key and value heads in runs of H / Hkv, so H must be a multiple of Hkv.
    // With H = 2 and Hkv = 1 both heads read group 0; with Hkv = 2 each reads its own.
    const int64_t g = h / (H / Hkv);
    for (int64_t l = 0; l < L; ++l) {
      std::vector<double> weight(static_cast<size_t>(S));
      double most = -INFINITY, sum = 0;
      for (int64_t s = 0; s < S; ++s) {
        double dot = 0;
        for (int64_t d = 0; d < D; ++d)
          dot += double(q[size_t(l * H * D + h * D + d)]) * k[size_t(s * Hkv * D + g * D + d)];
        weight[size_t(s)] = dot * scale;
        most = std::max(most, weight[size_t(s)]);
      }
      // Subtracting the largest score makes the top exponential exactly 1, so exp cannot overflow,
      // and the softmax is unchanged because the factor cancels in the division by sum. The
      // expression stores each weight and adds it up in one go.
      for (double& w : weight) sum += w = std::exp(w - most);
      for (int64_t d = 0; d < D; ++d) {
        double value = 0;
        for (int64_t s = 0; s < S; ++s) value += weight[size_t(s)] / sum * v[size_t(s * Hkv * D + g * D + d)];
        out[size_t(l * H * D + h * D + d)] = float(value);
      }
    }
  }
  return out;
}

// A fixed seed makes the inputs repeatable, and different seeds keep queries, keys and values
// distinct.
std::vector<float> uniformValues(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> values(n);
  for (float& x : values) x = value(rng);
  return values;
}

// Two heads of distinct values, each with its own keys and then both reading one: every query
// attends to its own head's keys, and the heads come back side by side.
TEST(SDPA, TheWrappersAttendEachHeadAndMergeTheHeads) {
  // All four sizes differ, so swapped axes show up as a wrong shape or wrong values.
  const int64_t H = 2, L = 3, S = 5, D = 4;
  const std::vector<float> heads = uniformValues(size_t(H * L * D), 1);
  const Array merged = SDPA::mergeHeads(Array::fromVector(heads, {1, H, L, D}));
  ASSERT_EQ(merged.shape(), (tensor::Shape{1, L, H * D}));
  const std::vector<float> side = merged.toVector<float>();
  // Merging moves the head axis next to the features. Head 1 at position 0 starts at index 12 of
  // the input and must land at index 4 of the output.
  for (int64_t h = 0; h < H; ++h)
    for (int64_t l = 0; l < L; ++l)
      for (int64_t d = 0; d < D; ++d)
        EXPECT_EQ(side[size_t(l * H * D + h * D + d)], heads[size_t((h * L + l) * D + d)]) << h << " " << l << " " << d;
  EXPECT_EQ(SDPA::mergeHeads(tensor::zeros({1, 8, 10, 64})).shape(), (tensor::Shape{1, 10, 512}));

  // Deliberately not 1 / sqrt(D) = 0.5, so an implementation that ignored the argument would fail.
  const float scale = 0.7f;
  const std::vector<float> q = uniformValues(size_t(L * H * D), 2);
  for (const int64_t Hkv : {H, int64_t(1)}) {
    SCOPED_TRACE(Hkv);
    const std::vector<float> k = uniformValues(size_t(S * Hkv * D), 3), v = uniformValues(size_t(S * Hkv * D), 4);
    const Array qa = Array::fromVector(q, {1, L, H * D}), ka = Array::fromVector(k, {1, S, Hkv * D}),
                va = Array::fromVector(v, {1, S, Hkv * D});
    const Array out =
        Hkv == H ? SDPA::multiHead(qa, ka, va, H, D, scale) : SDPA::multiHead(qa, ka, va, H, Hkv, D, scale);
    ASSERT_EQ(out.shape(), (tensor::Shape{1, L, H * D}));
    const std::vector<float> got = out.toVector<float>(), want = attentionByLoop(q, k, v, L, S, H, Hkv, D, scale);
    // The reference works in double precision, so the bound leaves room for float32 rounding.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
  }
  EXPECT_EQ(
      SDPA::multiHead(tensor::zeros({1, 4, 64}), tensor::zeros({1, 9, 64}), tensor::zeros({1, 9, 64}), 4, 16, 0.25f)
          .shape(),
      (tensor::Shape{1, 4, 64}));
}

TEST(SlaneyMel, FramesWindowPowerAndFloor) {
  const SlaneyMelConfig padded(16000, 400, 160, 400, 80, 0, 8000, 1, false, 1e-10f, true, true);
  // Padding gives 16000 / 160 + 1 = 101 frames. Without it only whole windows count: (16000 - 400)
  // / 160 rounds down to 97, plus 1 is 98.
  EXPECT_EQ(SlaneyMel::melSpec(std::vector<float>(16000, 0.1f), padded).shape(), (tensor::Shape{101, 80}));
  const SlaneyMelConfig unpadded(16000, 400, 160, 400, 80, 0, 8000, 1, false, 1e-10f, false, true);
  EXPECT_EQ(SlaneyMel::melSpec(std::vector<float>(16000, 0.1f), unpadded).shape(), (tensor::Shape{98, 80}));

  // A short window zeroes the frame's tail: a signal living only there gives no energy.
  std::vector<float> tail(400, 0.0f);
  // The 300-sample window sits at the start of the 400-sample frame. A centred one would cover
  // samples 50 to 349 and pick up part of this signal.
  for (size_t i = 300; i < 400; ++i) tail[i] = 1.0f;
  const SlaneyMelConfig shortWindow(16000, 400, 160, 300, 8, 0, 8000, 1, false, 1e-10f, false, true);
  EXPECT_EQ(tensor::max(SlaneyMel::melSpec(tail, shortWindow)).item<float>(), 0.0f);
  const SlaneyMelConfig logged(16000, 400, 160, 300, 8, 0, 8000, 1, true, 1e-10f, false, true);
  // With the logarithm on, zero energy is raised to the floor first, so the result is log(1e-10),
  // about -23, and not minus infinity.
  EXPECT_NEAR(tensor::max(SlaneyMel::melSpec(tail, logged)).item<float>(), std::log(1e-10f), 1e-3f);

  std::vector<float> tone(800);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(std::sin(double(i) * 0.3));
  const SlaneyMelConfig magnitude(16000, 400, 160, 400, 8, 0, 8000, 1, false, 1e-10f, false, true);
  const SlaneyMelConfig power(16000, 400, 160, 400, 8, 0, 8000, 2, false, 1e-10f, false, true);
  const Array m1 = SlaneyMel::melSpec(tone, magnitude), m2 = SlaneyMel::melSpec(tone, power);
  // The two configurations differ only in the exponent. The tone's peak magnitude is well above
  // 10, so squaring must lift the maximum by more than that factor.
  EXPECT_GT(tensor::max(m2).item<float>(), tensor::max(m1).item<float>() * 10);

  // Coinciding edges get the fixed factor instead of a division by zero.
  const SlaneyMelConfig degenerate(16000, 16, 8, 16, 2, 1000, 1000, 1, false, 1e-10f, false, true);
  for (float w : SlaneyMel::filterbank(degenerate)) EXPECT_TRUE(std::isfinite(w));
}

TEST(EncodecLSTM, ZeroParametersPassTheInputAndTheCellFollowsItsGates) {
  // An explicit key makes the input independent of the global generator, which other tests reseed.
  const Array x = tensor::random::normal({2, 5, 4}, tensor::float32, 0, 1, tensor::random::key(9));
  // With zero weights the LSTM output is 0 and only the skip connection remains, giving x. With no
  // layers the stack hands x through and the skip adds it again, giving 2x.
  EXPECT_LT(maxDiff(EncodecLSTM(4, 2)(x), x), 1e-6f);
  EXPECT_LT(maxDiff(EncodecLSTM(4, 0)(x), x * Array(2.0f)), 1e-6f);

  EncodecLSTMCell cell(1, 1);
  // The four rows belong to the input gate, forget gate, candidate and output gate, in that order.
  // Distinct values make a swapped row change the result.
  cell.Wx = Array::fromVector<float>({1, 2, 3, 4}, {4, 1});
  cell.Wh = Array::fromVector<float>({0.5f, 0.5f, 0.5f, 0.5f}, {4, 1});
  const auto h = cell(Array::fromVector<float>({1, -1}, {1, 2, 1})).toVector<float>();
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  double hPrev = 0, c = 0;
  for (int t = 0; t < 2; ++t) {
    const double in = t == 0 ? 1 : -1;
    // All four values use the hidden state of the previous step, so hPrev may be updated only
    // after c. At the first step c = sig(1) * tanh(3), about 0.727, and h = sig(4) * tanh(c),
    // about 0.610. The second step checks that both states carry over.
    const double i = sig(1 * in + 0.5 * hPrev), f = sig(2 * in + 0.5 * hPrev), g = std::tanh(3 * in + 0.5 * hPrev),
                 o = sig(4 * in + 0.5 * hPrev);
    c = f * c + i * g;
    hPrev = o * std::tanh(c);
    EXPECT_NEAR(h[size_t(t)], hPrev, 1e-5);
  }
}

}  // namespace
}  // namespace mlxcommon
