// Module trees and layers.
#include "TestUtil.h"
#include "Tensor/NN/ConvWeights.h"
#include "tests/Support/Int8Rounding.h"
#include "tests/Support/ThrownError.h"

namespace tensor {
namespace {

using test::expectNear;
using test::randomArray;

struct Block : nn::Module {
  std::shared_ptr<nn::Linear> proj;
  std::shared_ptr<nn::RMSNorm> norm;
  std::vector<std::shared_ptr<nn::Linear>> heads;
  std::shared_ptr<nn::Linear> absent;
  Array scale;
  Block() {
    registerChild("proj", proj = std::make_shared<nn::Linear>(64, 32));
    registerChild("norm", norm = std::make_shared<nn::RMSNorm>(32));
    heads = {std::make_shared<nn::Linear>(32, 64, false), std::make_shared<nn::Linear>(32, 64, false)};
    registerChildList("heads", heads);
    registerChild("absent", absent);
    registerParameter("scale", scale = ones({32}));
  }
};

struct Model : nn::Module {
  std::shared_ptr<nn::Embedding> embed;
  std::vector<std::shared_ptr<Block>> blocks;
  Model() {
    registerChild("embed", embed = std::make_shared<nn::Embedding>(10, 64));
    blocks = {std::make_shared<Block>(), std::make_shared<Block>()};
    registerChildList("blocks", blocks);
  }
};

TEST(Module, DottedPathsAndChildren) {
  auto m = std::make_shared<Model>();
  nn::Parameters p = m->parameters();
  for (const char* key : {"embed.weight", "blocks.0.proj.weight", "blocks.0.proj.bias", "blocks.1.norm.weight",
                          "blocks.1.heads.1.weight", "blocks.0.scale"})
    EXPECT_TRUE(p.count(key)) << key;
  EXPECT_FALSE(p.count("blocks.0.heads.0.bias"));
  EXPECT_EQ(p.size(), 1u + 2u * 6u);
  EXPECT_EQ(m->child("blocks.1.heads.0"), m->blocks[1]->heads[0]);
  EXPECT_EQ(m->child("blocks.7"), nullptr);
  EXPECT_EQ(m->child("blocks.0.absent"), nullptr);
  auto named = m->namedModules();
  ASSERT_FALSE(named.empty());
  EXPECT_EQ(named[0].first, "embed");
  EXPECT_EQ(named[1].first, "blocks.0");
  EXPECT_EQ(named[2].first, "blocks.0.proj");
  // Replacing a child by path, in a member slot and in a list slot; a wrong type is refused.
  auto lin = std::make_shared<nn::Linear>(64, 32);
  EXPECT_TRUE(m->setChild("blocks.1.proj", lin));
  EXPECT_EQ(m->blocks[1]->proj, lin);
  auto head = std::make_shared<nn::Linear>(32, 64, false);
  EXPECT_TRUE(m->setChild("blocks.0.heads.1", head));
  EXPECT_EQ(m->blocks[0]->heads[1], head);
  EXPECT_FALSE(m->setChild("blocks.0.norm", lin));
  EXPECT_FALSE(m->setChild("blocks.0.nothing", lin));
  // Leaf modules keep their children out of traversals.
  m->blocks[1]->setLeaf(true);
  EXPECT_FALSE(m->parameters().count("blocks.1.proj.weight"));
  EXPECT_TRUE(m->parameters().count("blocks.1.scale"));
}

TEST(Module, UpdateChecksEveryKey) {
  auto m = std::make_shared<Model>();
  nn::Parameters good = m->parameters();
  for (auto& [k, v] : good) v = zerosLike(v);
  m->update(good, nn::Verify::All);
  EXPECT_EQ(sum(m->blocks[0]->proj->weight).item<float>(), 0.0f);

  nn::Parameters bad{
      {"blocks.0.proj.weight", ones({3, 3})}, {"blocks.9.x", ones({1})}, {"embed.weight", ones({10, 64}, bfloat16)}};
  try {
    m->update(bad, nn::Verify::All);
    FAIL() << "expected an update error";
  } catch (const tensor::TensorError& e) {
    EXPECT_EQ(e.kind(), tensor::TensorError::Kind::update);
    EXPECT_EQ(e.unknownKeys(), (std::vector<std::string>{"blocks.9.x"}));
    ASSERT_EQ(e.shapeMismatches().size(), 1u);
    EXPECT_NE(e.shapeMismatches()[0].find("blocks.0.proj.weight: expected [32, 64], got [3, 3]"), std::string::npos);
    EXPECT_EQ(e.missingKeys().size(), good.size() - 2);
  }
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] {
              m->update({{"blocks.9.x", ones({1})}}, nn::Verify::NoUnusedKeys);
            }),
            tensor::TensorError::Kind::update);
  m->update({{"blocks.9.x", ones({1})}, {"embed.weight", ones({10, 64}, bfloat16)}}, nn::Verify::None);
  EXPECT_EQ(m->embed->weight.dtype(), bfloat16);  // assigned arrays keep their dtype
}

// A loader fills parameters through update(), through slots of its own or by replacing layers; a
// parameter that still holds the array it was built with is what the check reports.
TEST(Module, FillCheckFindsWhatNoLoaderFilled) {
  auto m = std::make_shared<Model>();
  const nn::FillCheck fill(*m);
  nn::Parameters given = m->parameters();
  for (auto& [k, v] : given) v = zerosLike(v);
  given.erase("blocks.0.norm.weight");
  given.erase("blocks.1.heads.0.weight");
  given.erase("embed.weight");
  m->update(given);
  m->blocks[1]->heads[0]->weight = ones({64, 32});                         // a slot of the loader's own
  m->setChild("blocks.1.proj", std::make_shared<nn::Linear>(64, 32));     // a replaced layer
  EXPECT_EQ(fill.unfilled(*m), (std::vector<std::string>{"blocks.0.norm.weight", "embed.weight"}));
  EXPECT_EQ(fill.failure(*m), "no tensor filled \"blocks.0.norm.weight\" (nor 1 more parameters)");
  // What a family leaves unread on purpose is named explicitly.
  const auto embedding = [](const std::string& path) { return path == "embed.weight"; };
  EXPECT_EQ(fill.failure(*m, embedding, "model."), "no tensor filled \"model.blocks.0.norm.weight\"");
  m->blocks[0]->norm->weight = ones({32});
  EXPECT_EQ(fill.failure(*m, embedding), std::nullopt);
  // The same for a loader that checks its one map before it changes anything.
  EXPECT_EQ(nn::FillCheck::unnamed(m->parameters(), given, embedding),
            (std::vector<std::string>{"blocks.0.norm.weight", "blocks.1.heads.0.weight"}));
  EXPECT_EQ(nn::FillCheck::failureText({}), std::nullopt);
}

TEST(Module, FreezeAndTrain) {
  auto m = std::make_shared<Model>();
  m->freeze();
  EXPECT_TRUE(m->trainableParameters().empty());
  m->blocks[0]->unfreeze(true, {"weight"});
  nn::Parameters t = m->trainableParameters();
  EXPECT_TRUE(t.count("blocks.0.proj.weight"));
  EXPECT_FALSE(t.count("blocks.0.proj.bias"));
  EXPECT_TRUE(m->isFrozen("blocks.0.proj.bias"));
  EXPECT_FALSE(m->isFrozen("blocks.0.proj.weight"));
  m->train(true);
  EXPECT_TRUE(m->blocks[1]->norm->training());
}

TEST(Layers, LinearEmbeddingNormsAndConvs) {
  nn::Linear lin(8, 3);
  Array x = randomArray({2, 5, 8}, 111);
  Array want = add(matmul(x, transpose(lin.weight)), lin.bias);
  expectNear(lin(x).toVector<float>(), want.toVector<float>(), 1e-6f);
  const float bound = 1.0f / std::sqrt(8.0f);
  EXPECT_LE(max(abs(lin.weight)).item<float>(), bound);

  nn::Embedding emb(10, 4);
  Array ids = Array::fromVector(std::vector<int>{3, 3, 9}, {3});
  Array rows = emb(ids);
  EXPECT_EQ(rows.shape(), (Shape{3, 4}));
  expectNear(take(rows, 0, 0).toVector<float>(), take(emb.weight, 3, 0).toVector<float>(), 0);
  EXPECT_EQ(emb.asLinear(ones({2, 4})).shape(), (Shape{2, 10}));

  // GroupNorm over consecutive channels against a direct computation.
  nn::GroupNorm gn(2, 4, 1e-5f);
  Array g = randomArray({1, 3, 4}, 112);
  std::vector<float> gv = g.toVector<float>();
  std::vector<float> want2(12);
  for (int grp = 0; grp < 2; ++grp) {
    double m = 0, v = 0;
    for (int s = 0; s < 3; ++s)
      for (int c = 0; c < 2; ++c) m += gv[s * 4 + grp * 2 + c];
    m /= 6;
    for (int s = 0; s < 3; ++s)
      for (int c = 0; c < 2; ++c) v += std::pow(gv[s * 4 + grp * 2 + c] - m, 2);
    v /= 6;
    for (int s = 0; s < 3; ++s)
      for (int c = 0; c < 2; ++c)
        want2[s * 4 + grp * 2 + c] = float((gv[s * 4 + grp * 2 + c] - m) / std::sqrt(v + 1e-5));
  }
  expectNear(gn(g).toVector<float>(), want2, 1e-4f);

  nn::LayerNorm ln(4, 1e-5f, false);
  EXPECT_TRUE(ln.parameters().empty());
  EXPECT_EQ(nn::RMSNorm(4)(ones({2, 4})).shape(), (Shape{2, 4}));
  nn::Conv1d c1(4, 6, 3, 1, 1);
  EXPECT_EQ(c1(ones({2, 7, 4})).shape(), (Shape{2, 7, 6}));
  nn::Conv2d c2(3, 5, {3, 3}, {2, 2}, {1, 1});
  EXPECT_EQ(c2(ones({1, 8, 8, 3})).shape(), (Shape{1, 4, 4, 5}));
  nn::ConvTranspose1d ct(4, 2, 4, 2, 1);
  EXPECT_EQ(ct(ones({1, 5, 4})).shape(), (Shape{1, 10, 2}));
  nn::Activation act(nn::Activation::Kind::SiLU);
  EXPECT_EQ(act.typeName(), "SiLU");
  expectNear(act(ones({1})).toVector<float>(), {1.0f / (1.0f + std::exp(-1.0f))}, 1e-6f);
}

// A stored kernel's order is told from the shape its layer holds (channels-last); a shape both
// orders give is ambiguous, and the caller decides.
TEST(Layers, ConvKernelOrdersAreToldByShape) {
  using nn::ConvOrder;
  const std::vector<ConvOrder> none, pytorch{ConvOrder::pytorch}, last{ConvOrder::channelsLast},
      both{ConvOrder::pytorch, ConvOrder::channelsLast};
  const struct {
    Shape stored, channelsLast;
    std::vector<ConvOrder> fits;
  } cases[] = {
      {{512, 128, 5}, {512, 5, 128}, pytorch},  // 1-D: [out, in, k]
      {{512, 5, 128}, {512, 5, 128}, last},
      {{64, 3, 3}, {64, 3, 3}, both},  // in equal to the kernel's size
      {{8, 4, 3, 2}, {8, 3, 2, 4}, pytorch},  // 2-D: [out, in, kh, kw]
      {{16, 3, 2, 14, 14}, {16, 2, 14, 14, 3}, pytorch},  // 3-D: [out, in, t, h, w]
      {{16, 2, 14, 14, 3}, {16, 2, 14, 14, 3}, last},
      {{512, 128, 4}, {512, 5, 128}, none},
      {{512, 5, 128, 1}, {512, 5, 128}, none},
      {{4, 8}, {4, 8}, none},  // not a convolution's
  };
  for (const auto& c : cases)
    EXPECT_EQ(nn::convOrdersOf(c.stored, c.channelsLast), c.fits) << testing::PrintToString(c.stored);
  EXPECT_EQ(nn::convOrdersOf({8, 4, 3, 2}, -1, 4, 3, 2), pytorch);
  EXPECT_EQ(nn::convOrdersOf({8, 3, 3, 3}, 8, 3, 3, 3), both);
}

TEST(Layers, InitialisationIsLazyUntilUsed) {
  // A network built at full size and then loaded must not first fill its random initial weights.
  const size_t before = memory::activeMemory();
  nn::Linear big(8192, 8192);
  nn::Embedding table(32000, 4096);
  EXPECT_LT(memory::activeMemory() - before, size_t(1) << 20);
  big.update({{"weight", zeros({8192, 8192}, bfloat16)}});
  EXPECT_FALSE(big.bias.isEvaluated());
  EXPECT_EQ(big.bias.shape(), (Shape{8192}));
  // Drawn when evaluated, and the same draws for the same key.
  Array k = random::key(1);
  EXPECT_EQ(random::normal({5}, float32, 0, 1, k).toVector<float>(),
            random::normal({5}, float32, 0, 1, k).toVector<float>());
}

TEST(Layers, LayersOverStoredArrays) {
  // A checkpoint's own arrays, dense or packed; packed ones may come without affine offsets, which
  // then count as zero.
  Array w = randomArray({12, 64}, 121), b = randomArray({12}, 122), x = randomArray({2, 3, 64}, 123);
  QuantizedWeight q = quantize(w, 32, 4);
  Array dense = dequantize(q.weight, q.scales, q.biases, 32, 4);
  Array denseNoOffsets = dequantize(q.weight, q.scales, zerosLike(q.biases), 32, 4);
  struct Case {
    const char* name;
    std::shared_ptr<nn::Linear> layer;
    Array want;
    Array unpacked;  // the packed layers' dequantized weight
  };
  const Case cases[] = {
      {"dense", nn::Linear::fromWeights(w), matmul(x, transpose(w)), Array()},
      {"dense with bias", nn::Linear::fromWeights(w, b), add(matmul(x, transpose(w)), b), Array()},
      {"packed with bias", nn::QuantizedLinear::fromPacked(q.weight, q.scales, q.biases, b, 32, 4),
       add(matmul(x, transpose(dense)), b), dense},
      {"packed without offsets", nn::QuantizedLinear::fromPacked(q.weight, q.scales, Array(), Array(), 32, 4),
       matmul(x, transpose(denseNoOffsets)), denseNoOffsets},
  };
  for (const Case& c : cases) {
    Array got = (*c.layer)(x);
    EXPECT_EQ(got.shape(), (Shape{2, 3, 12})) << c.name;
    if (!c.unpacked.isNull()) {
      // The packed product may round x's rows to int8 per group: within the stated bound.
      const Array allowed =
          add(testsupport::int8RoundingBound(x, c.unpacked, 32), multiply(add(abs(c.want), 1.0f), 1e-4f));
      EXPECT_TRUE(all(lessEqual(abs(subtract(got, c.want)), allowed)).item<bool>()) << c.name;
    } else {
      expectNear(got.toVector<float>(), c.want.toVector<float>(), 1e-4f);
    }
  }
  auto packed = nn::QuantizedLinear::fromPacked(q.weight, q.scales, Array(), Array(), 32, 4);
  EXPECT_EQ(packed->parameters().count("biases"), 0u);  // nothing stands in for the absent offsets

  Array ids = Array::fromVector(std::vector<int>{11, 0, 11}, {3});
  expectNear((*nn::Embedding::fromWeights(w))(ids).toVector<float>(), take(w, ids, 0).toVector<float>(), 0);
  expectNear((*nn::QuantizedEmbedding::fromPacked(q.weight, q.scales, q.biases, 32, 4))(ids).toVector<float>(),
             take(dense, ids, 0).toVector<float>(), 0);
  expectNear((*nn::QuantizedEmbedding::fromPacked(q.weight, q.scales, Array(), 32, 4))(ids).toVector<float>(),
             take(denseNoOffsets, ids, 0).toVector<float>(), 0);

  // Nothing is drawn: building layers over stored arrays leaves the default key where it was.
  random::seed(7);
  Array first = random::normal({4});
  random::seed(7);
  nn::Linear::fromWeights(w, b);
  nn::Embedding::fromWeights(w);
  EXPECT_EQ(random::normal({4}).toVector<float>(), first.toVector<float>());
}

TEST(Layers, QuantizeSwapsLayersInTheTree) {
  auto m = std::make_shared<Model>();
  Array ids = Array::fromVector(std::vector<int>{1, 4}, {2});
  Array before = (*m->blocks[0]->proj)((*m->embed)(ids));
  Array embBefore = (*m->embed)(ids);
  // Keep the heads in float: the predicate decides per path.
  nn::quantize(*m, 32, 8, QuantizationMode::Affine,
               [](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizeSpec> {
                 if (path.find("heads") != std::string::npos) return std::nullopt;
                 return nn::QuantizeSpec{32, 8, QuantizationMode::Affine};
               });
  EXPECT_EQ(m->embed->typeName(), "QuantizedEmbedding");
  EXPECT_EQ(m->blocks[0]->proj->typeName(), "QuantizedLinear");
  EXPECT_EQ(m->blocks[0]->heads[0]->typeName(), "Linear");
  nn::Parameters p = m->parameters();
  EXPECT_TRUE(p.count("blocks.0.proj.scales"));
  EXPECT_TRUE(p.count("blocks.0.proj.biases"));
  EXPECT_TRUE(p.count("embed.scales"));
  EXPECT_EQ(p.at("blocks.0.proj.weight").dtype(), uint32);
  expectNear((*m->embed)(ids).toVector<float>(), embBefore.toVector<float>(), 1e-2f);
  expectNear((*m->blocks[0]->proj)((*m->embed)(ids)).toVector<float>(), before.toVector<float>(), 3e-2f);
  EXPECT_EQ(m->embed->asLinear(ones({1, 64})).shape(), (Shape{1, 10}));

  // The structure form builds packed placeholders that a packed checkpoint fills through update().
  auto fresh = std::make_shared<Model>();
  nn::quantizeStructure(*fresh, [](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizeSpec> {
    if (path.find("heads") != std::string::npos) return std::nullopt;
    return nn::QuantizeSpec{32, 8, QuantizationMode::Affine};
  });
  fresh->update(m->parameters(), nn::Verify::All);
  expectNear((*fresh->blocks[1]->proj)(ones({1, 64})).toVector<float>(),
             (*m->blocks[1]->proj)(ones({1, 64})).toVector<float>(), 0);
}

}  // namespace
}  // namespace tensor
