/*
 * The tests check the double-stream and single-stream transformer blocks against the same
 * computation written out with plain tensor operations. Once the plain call is covered that way,
 * it serves as the yardstick for the other forms: key/value extraction, the cached pass, the split
 * layer and the stacks. Joint sequences run text, then reference tokens, then output image tokens,
 * and the rotary tables need their rows in that same order. Module weights come from the global
 * random seed, which is set before a module is built, while inputs and modulations carry seeds of
 * their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Flux2Core/Transformer/Flux2Attention.h"
#include "Flux2Core/Transformer/Flux2ParallelSelfAttention.h"
#include "Flux2Core/Transformer/Flux2SingleTransformerBlock.h"
#include "Flux2Core/Transformer/Flux2TransformerBlock.h"
#include "Tensor/Tensor.h"
#include "tests/Flux2Core/Transformer/NetworkTestSupport.h"

namespace flux2 {
namespace {

using tensor::Array;
using testing::heads;
using testing::maxAbsDiff;
using testing::merge;
using testing::randomArray;
using testing::refLinear;
using ModList = std::optional<std::vector<ModulationParams>>;

// kDim has to stay kHeads × kHeadDim, because the reference code cuts projections of that width
// into heads.
constexpr int64_t kHeads = 2, kHeadDim = 8, kDim = 16;

// Norm weights away from one, so that a swapped norm shows.
void perturbNorms(tensor::nn::Module& m, uint64_t seed) {
  // Holds just the norm entries, each one plus noise of scale 0.2, and the update leaves the other
  // weights as they were. The seed moves on with every norm, so the query and key norms differ
  // from each other too.
  tensor::nn::Parameters p;
  for (const auto& [key, value] : m.parameters()) {
    if (key.find("norm") != std::string::npos)
      p[key] = tensor::ones(value.shape()) + randomArray(value.shape(), seed++, 0.2);
  }
  m.update(p);
}

RotaryTables tables(const Array& ids) {
  // The four axes take 2 dimensions each, and their sum has to equal kHeadDim, 8. One instance
  // serves all tests, since only the ids change between calls.
  static Flux2RoPE rope({2, 2, 2, 2}, 2000.0f, 8);
  return rope(ids);
}

// Reference tokens get a first coordinate of 1, as the pipeline gives them.
Array referenceIds(int64_t count) {
  // Four coordinates per token in one flat vector. Two tokens give {1, 0, 1, 0} and {1, 1, 1, 0};
  // the last coordinate stays at its initial zero.
  std::vector<int32_t> rows(static_cast<size_t>(count) * 4, 0);
  for (int64_t i = 0; i < count; ++i) {
    rows[static_cast<size_t>(i) * 4] = 1;
    rows[static_cast<size_t>(i) * 4 + 1] = static_cast<int32_t>(i);
    rows[static_cast<size_t>(i) * 4 + 2] = 1;
  }
  return Array::fromVector(rows, {count, 4}, tensor::int32);
}

// Each set uses three seeds in a row, so two sets from seed 40 take 40 to 45. Start values for
// lists meant to differ must lie at least 3 × count apart.
std::vector<ModulationParams> randomSets(int count, uint64_t seed) {
  std::vector<ModulationParams> sets;
  for (int i = 0; i < count; ++i) {
    sets.push_back({randomArray({1, kDim}, seed + 3 * i, 0.5), randomArray({1, kDim}, seed + 3 * i + 1, 0.5),
                    randomArray({1, kDim}, seed + 3 * i + 2, 0.5)});
  }
  return sets;
}

// Entry 0 belongs to attention and entry 1 to the feed-forward half. A missing list or a list too
// short for the entry leaves x as it is. expandDims turns {1, 16} into {1, 1, 16}, so one set
// applies to every token.
Array modulated(const Array& x, const ModList& list, size_t entry) {
  if (!list || list->size() <= entry) return x;
  const auto& p = (*list)[entry];
  return x * (tensor::expandDims(p.scale, 1) + 1.0f) + tensor::expandDims(p.shift, 1);
}

// Without an entry the branch is added in full, as if its gate were one.
Array gatedBy(const Array& x, const ModList& list, size_t entry) {
  if (!list || list->size() <= entry) return x;
  return x * tensor::expandDims((*list)[entry].gate, 1);
}

// The first projection is twice the hidden width. Its first half goes through SiLU, written as a ·
// sigmoid(a), and then scales the second half. Swapping the halves would give another result, as
// only one of them passes the activation.
Array refSwiGLU(const Flux2FeedForward& ff, const Array& x) {
  Array h = refLinear(x, ff.activation->proj->weight);
  const int64_t n = h.shape(-1) / 2;
  Array a = tensor::sliceAxis(h, -1, 0, n), b = tensor::sliceAxis(h, -1, n, 2 * n);
  return refLinear(a * tensor::sigmoid(a) * b, ff.linearOut->weight);
}

// The double-stream block written out with plain operations.
std::pair<Array, Array> refDoubleBlock(const Flux2TransformerBlock& blk, const Array& image, const Array& text,
                                       const RotaryTables& rope, const ModList& imgMod, const ModList& txtMod) {
  const auto& at = *blk.attn;
  const int64_t T = text.shape(1), I = image.shape(1);
  // Both streams are normalised and modulated from their inputs before either is updated, since
  // the joint attention below reads both.
  Array ni = modulated(testing::refLayerNorm(image, 1e-6f), imgMod, 0);
  Array nt = modulated(testing::refLayerNorm(text, 1e-6f), txtMod, 0);
  auto proj = [](const Array& x, const tensor::nn::Linear& l) {
    return heads(refLinear(x, l.weight), kHeads, kHeadDim);
  };
  // Each stream has its own query and key norms, applied per head and before the rotation.
  Array q = testing::refRmsNorm(proj(ni, *at.toQ), at.normQ->weight, 1e-6f);
  Array k = testing::refRmsNorm(proj(ni, *at.toK), at.normK->weight, 1e-6f);
  Array aq = testing::refRmsNorm(proj(nt, *at.addQProj), at.normAddedQ->weight, 1e-6f);
  Array ak = testing::refRmsNorm(proj(nt, *at.addKProj), at.normAddedK->weight, 1e-6f);
  // The tables cover the joint sequence with text first: with 3 text and 4 image tokens, rows 0 to
  // 2 rotate the text and rows 3 to 6 the image.
  Array tc = tensor::sliceAxis(rope.cos, 0, 0, T), ts = tensor::sliceAxis(rope.sin, 0, 0, T);
  Array ic = tensor::sliceAxis(rope.cos, 0, T, T + I), is = tensor::sliceAxis(rope.sin, 0, T, T + I);
  q = testing::refRotate(q, ic, is);
  k = testing::refRotate(k, ic, is);
  aq = testing::refRotate(aq, tc, ts);
  ak = testing::refRotate(ak, tc, ts);
  // Axis 2 is the token axis once the heads are split. Text goes first here as well, so the slices
  // below can cut the result at T.
  Array o = testing::refAttention(tensor::concatenate({aq, q}, 2), tensor::concatenate({ak, k}, 2),
                                  tensor::concatenate({proj(nt, *at.addVProj), proj(ni, *at.toV)}, 2));
  Array aTxt = refLinear(merge(tensor::sliceAxis(o, 2, 0, T)), at.toAddOut->weight);
  Array aImg = refLinear(merge(tensor::sliceAxis(o, 2, T, T + I)), at.toOut->weight);
  Array img = image + gatedBy(aImg, imgMod, 0);
  Array txt = text + gatedBy(aTxt, txtMod, 0);
  // The feed-forward half reads the stream already updated by attention, and uses entry 1 of the
  // lists.
  img = img + gatedBy(refSwiGLU(*blk.ff, modulated(testing::refLayerNorm(img, 1e-6f), imgMod, 1)), imgMod, 1);
  txt = txt + gatedBy(refSwiGLU(*blk.ffContext, modulated(testing::refLayerNorm(txt, 1e-6f), txtMod, 1)), txtMod, 1);
  return {txt, img};
}

class DoubleStreamBlockFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the block is built, because its weights are drawn from the global
    // generator.
    tensor::random::seed(21);
    block = std::make_shared<Flux2TransformerBlock>(kDim, kHeads, kHeadDim, 3.0f);
    perturbNorms(*block, 100);
  }
  std::shared_ptr<Flux2TransformerBlock> block;
  // 3 text and 4 image tokens, matching the position ids for 3 text tokens and a 2 × 2 image, 7
  // rows in all.
  Array txt = randomArray({1, 3, kDim}, 1);
  Array img = randomArray({1, 4, kDim}, 2);
  Array temb = randomArray({1, kDim}, 3);
};

TEST_F(DoubleStreamBlockFixture, MatchesDirectComputationForEachModulationForm) {
  RotaryTables rope = tables(generateCombinedPositionIDs(3, 2, 2));
  struct Case {
    const char* name;
    ModList img, txt;
  };
  // The last case gives the image stream one set only, so its attention half is modulated and its
  // feed-forward half is not, while the text stream has neither.
  const std::vector<Case> cases = {
      {"two sets each", randomSets(2, 40), randomSets(2, 50)},
      {"no lists", std::nullopt, std::nullopt},
      {"empty lists", std::vector<ModulationParams>{}, std::vector<ModulationParams>{}},
      {"attention half only", randomSets(1, 60), std::vector<ModulationParams>{}},
  };
  for (const auto& c : cases) {
    auto out = (*block)(img, txt, temb, rope, c.img, c.txt);
    auto [refTxt, refImg] = refDoubleBlock(*block, img, txt, rope, c.img, c.txt);
    EXPECT_LE(maxAbsDiff(out.img, refImg), 1e-4f) << c.name;
    EXPECT_LE(maxAbsDiff(out.txt, refTxt), 1e-4f) << c.name;
  }
}

TEST_F(DoubleStreamBlockFixture, WithoutTablesNothingIsRotated) {
  // A cosine of one and a sine of zero make the rotation the identity, for all 3 + 4 tokens.
  RotaryTables identity{tensor::ones({7, kHeadDim}), tensor::zeros({7, kHeadDim})};
  auto plain = (*block)(img, txt, temb, std::nullopt, std::nullopt, std::nullopt);
  auto unit = (*block)(img, txt, temb, identity, std::nullopt, std::nullopt);
  EXPECT_LE(maxAbsDiff(plain.img, unit.img), 1e-6f);
  EXPECT_LE(maxAbsDiff(plain.txt, unit.txt), 1e-6f);
}

TEST_F(DoubleStreamBlockFixture, ExtractionWithoutReferencesIsThePlainCall) {
  RotaryTables rope = tables(generateCombinedPositionIDs(3, 2, 2));
  auto mods = randomSets(2, 70);
  auto plain = (*block)(img, txt, temb, rope, mods, mods);
  auto ex = block->callWithKVExtraction(img, txt, temb, rope, mods, mods, 0);
  EXPECT_LE(maxAbsDiff(ex.img, plain.img), 1e-6f);
  EXPECT_LE(maxAbsDiff(ex.txt, plain.txt), 1e-6f);
  // With no references the cache is still a valid array, with zero length on the token axis.
  EXPECT_EQ(ex.cache.keys.shape(), (tensor::Shape{1, kHeads, 0, kHeadDim}));
  EXPECT_EQ(ex.cache.values.shape(), (tensor::Shape{1, kHeads, 0, kHeadDim}));
}

TEST_F(DoubleStreamBlockFixture, ReferencesIgnoreOutputTokensAndCachedPassRepeatsExtraction) {
  const int64_t R = 2;
  Array refs = randomArray({1, R, kDim}, 4);
  // The reference ids sit between text and image, because the image stream passed to the block
  // starts with the references. The joint sequence has 3 + 2 + 4 = 9 tokens.
  Array ids = tensor::concatenate({generateTextPositionIDs(3), referenceIds(R), generateImagePositionIDs(2, 2)}, 0);
  RotaryTables rope = tables(ids);
  auto mods = randomSets(2, 80);
  auto ex = block->callWithKVExtraction(tensor::concatenate({refs, img}, 1), txt, temb, rope, mods, mods, R);
  EXPECT_EQ(ex.cache.keys.shape(), (tensor::Shape{1, kHeads, R, kHeadDim}));

  // Only the output tokens change. The reference rows and the cached keys must not move, or a
  // cache filled in one step could not be reused in the next. The text has to change, since its
  // rows still attend to the output tokens.
  Array otherImg = randomArray({1, 4, kDim}, 5);
  auto ex2 = block->callWithKVExtraction(tensor::concatenate({refs, otherImg}, 1), txt, temb, rope, mods, mods, R);
  EXPECT_LE(maxAbsDiff(tensor::sliceAxis(ex2.img, 1, 0, R), tensor::sliceAxis(ex.img, 1, 0, R)), 1e-6f);
  EXPECT_LE(maxAbsDiff(ex2.cache.keys, ex.cache.keys), 1e-6f);
  EXPECT_GT(maxAbsDiff(ex2.txt, ex.txt), 1e-3f);

  // The cached pass receives no reference tokens, so its tables have 7 rows instead of 9. The
  // cached keys must therefore carry their rotation already.
  RotaryTables cachedRope =
      tables(tensor::concatenate({generateTextPositionIDs(3), generateImagePositionIDs(2, 2)}, 0));
  auto cached = block->callWithKVCached(img, txt, temb, cachedRope, mods, mods, ex.cache);
  // The extraction's image stream holds the references in rows 0 and 1, so the output tokens to
  // compare are rows 2 to 5.
  EXPECT_LE(maxAbsDiff(cached.img, tensor::sliceAxis(ex.img, 1, R, R + 4)), 1e-5f);
  EXPECT_LE(maxAbsDiff(cached.txt, ex.txt), 1e-5f);
}

TEST(Flux2ReferenceMask, BlocksReferenceRowsFromOutputColumnsOnly) {
  // The arguments are 2 text, 3 reference and 4 output tokens, then their total of 9.
  Array mask = Flux2Attention::buildKVExtractionMask(2, 3, 4, 9);
  ASSERT_EQ(mask.shape(), (tensor::Shape{1, 1, 9, 9}));
  EXPECT_EQ(mask.dtype(), tensor::float32);
  auto v = mask.toVector<float>();
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 9; ++c) {
      // Rows are the tokens that attend and columns those attended to. References 2 to 4 are cut
      // off from outputs 5 to 8, which is 12 entries. Minus infinity added to a score leaves a
      // softmax weight of zero.
      bool blocked = r >= 2 && r <= 4 && c >= 5;
      if (blocked)
        EXPECT_EQ(v[r * 9 + c], -std::numeric_limits<float>::infinity()) << r << "," << c;
      else
        EXPECT_EQ(v[r * 9 + c], 0.0f) << r << "," << c;
    }
  }
  EXPECT_EQ(maxAbsDiff(Flux2ParallelSelfAttention::buildSingleStreamKVExtractionMask(2, 3, 4, 9), mask), 0.0f);
  // Without references there is no row to block, so 2 + 4 tokens give a 6 × 6 mask of zeros.
  EXPECT_EQ(maxAbsDiff(Flux2Attention::buildKVExtractionMask(2, 0, 4, 6), tensor::zeros({1, 1, 6, 6})), 0.0f);
}

TEST(Flux2TransformerBlocks, StackAppliesPerBlockModulations) {
  tensor::random::seed(22);
  Flux2TransformerBlocks stack(2, kDim, kHeads, kHeadDim, 3.0f);
  auto imgMod = std::make_shared<Flux2Modulation>(kDim, 2);
  auto txtMod = std::make_shared<Flux2Modulation>(kDim, 2);
  Array txt = randomArray({1, 3, kDim}, 6), img = randomArray({1, 4, kDim}, 7), temb = randomArray({1, kDim}, 8);
  RotaryTables rope = tables(generateCombinedPositionIDs(3, 2, 2));
  auto out = stack(img, txt, temb, rope, imgMod, txtMod);
  // The same two blocks are called by hand: the second one takes both streams from the first, and
  // both use modulations computed from the same embedding.
  auto s0 = (*stack.blocks[0])(img, txt, temb, rope, (*imgMod)(temb), (*txtMod)(temb));
  auto s1 = (*stack.blocks[1])(s0.img, s0.txt, temb, rope, (*imgMod)(temb), (*txtMod)(temb));
  EXPECT_LE(maxAbsDiff(out.img, s1.img), 1e-6f);
  EXPECT_LE(maxAbsDiff(out.txt, s1.txt), 1e-6f);
  Flux2TransformerBlocks empty(0, kDim, kHeads, kHeadDim, 3.0f);
  // Compares array ids rather than values: a stack with no blocks has to hand back the very array
  // it was given.
  EXPECT_EQ(empty(img, txt, temb, rope, imgMod, txtMod).img.id(), img.id());
}

// ---- single-stream

Array refParallel(const Flux2ParallelSelfAttention& at, const Array& x, const RotaryTables& rope) {
  // One projection holds everything side by side. With I = 16 and M = 48, columns 0 to 47 are
  // queries, keys and values, 48 to 95 the MLP gate and 96 to 143 the MLP up part.
  const int64_t I = at.innerDim, M = at.mlpHiddenDim;
  Array p = refLinear(x, at.toQkvMlp->weight);
  Array q = testing::refRmsNorm(heads(tensor::sliceAxis(p, -1, 0, I), kHeads, kHeadDim), at.normQ->weight, 1e-6f);
  Array k = testing::refRmsNorm(heads(tensor::sliceAxis(p, -1, I, 2 * I), kHeads, kHeadDim), at.normK->weight, 1e-6f);
  Array v = heads(tensor::sliceAxis(p, -1, 2 * I, 3 * I), kHeads, kHeadDim);
  q = testing::refRotate(q, rope.cos, rope.sin);
  k = testing::refRotate(k, rope.cos, rope.sin);
  Array a = merge(testing::refAttention(q, k, v));
  Array gate = tensor::sliceAxis(p, -1, 3 * I, 3 * I + M), up = tensor::sliceAxis(p, -1, 3 * I + M, 3 * I + 2 * M);
  // The output projection expects the attention result first and the MLP result after it, 16 + 48
  // = 64 columns.
  return refLinear(tensor::concatenate({a, gate * tensor::sigmoid(gate) * up}, -1), at.toOut->weight);
}

class SingleStreamBlockFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tensor::random::seed(23);
    block = std::make_shared<Flux2SingleTransformerBlock>(kDim, kHeads, kHeadDim, 3.0f);
    perturbNorms(*block, 200);
  }
  std::shared_ptr<Flux2SingleTransformerBlock> block;
  // Stands for a joint sequence of 3 text and 4 image tokens; several tests cut it at row 3 to get
  // the two streams.
  Array x = randomArray({1, 7, kDim}, 9);
  Array temb = randomArray({1, kDim}, 10);
  RotaryTables rope = tables(generateCombinedPositionIDs(3, 2, 2));
};

TEST_F(SingleStreamBlockFixture, FusedProjectionWidths) {
  // The klein 4B layout (3 heads of 32 here in place of 24 of 128, same ratio): queries, keys,
  // values, MLP gate and up in one projection (3·96 + 2·288), attention and MLP into one output.
  Flux2ParallelSelfAttention klein(96, 3, 32, 3.0f);
  // Weights are stored as {outputs, inputs}: 288 + 576 = 864 rows going in, and 96 + 288 = 384
  // columns going out.
  EXPECT_EQ(klein.toQkvMlp->weight.shape(), (tensor::Shape{864, 96}));
  EXPECT_EQ(klein.toOut->weight.shape(), (tensor::Shape{96, 384}));
  // The MLP width is the model width times the ratio, 16 × 3.
  EXPECT_EQ(block->attn->mlpHiddenDim, 48);
}

TEST_F(SingleStreamBlockFixture, MatchesDirectComputationWithAndWithoutModulation) {
  auto mods = randomSets(1, 90);
  ModList modulatedList = mods;
  for (const ModList& list : {modulatedList, ModList{}, ModList{std::vector<ModulationParams>{}}}) {
    Array n = modulated(testing::refLayerNorm(x, 1e-6f), list, 0);
    Array expected = x + gatedBy(refParallel(*block->attn, n, rope), list, 0);
    // The empty Array means that there is no separate text stream, so x is taken as the whole
    // sequence. The 99 in the message marks an absent list, which would otherwise look like the
    // empty one.
    EXPECT_LE(maxAbsDiff((*block)(x, Array(), temb, rope, list), expected), 1e-4f) << (list ? list->size() : 99);
  }
}

TEST_F(SingleStreamBlockFixture, WithTextStreamOnlyImageRowsAreUpdatedAndReturned) {
  auto mods = randomSets(1, 91);
  Array txt = tensor::sliceAxis(x, 1, 0, 3), img = tensor::sliceAxis(x, 1, 3, 7);
  Array out = (*block)(img, txt, temb, rope, mods);
  EXPECT_EQ(out.shape(), img.shape());
  // Passing the streams apart must equal passing them joined, except that only rows 3 to 6, the
  // image, come back.
  Array joint = (*block)(x, Array(), temb, rope, mods);
  EXPECT_LE(maxAbsDiff(out, tensor::sliceAxis(joint, 1, 3, 7)), 1e-5f);
}

TEST_F(SingleStreamBlockFixture, SplitLayerWithCutWeightsEqualsFusedLayer) {
  const auto& fused = *block->attn;
  Flux2ParallelSelfAttentionSplit split(kDim, kHeads, kHeadDim, 3.0f);
  const int64_t I = fused.innerDim, M = fused.mlpHiddenDim;
  Array w = fused.toQkvMlp->weight, o = fused.toOut->weight;
  // Axis 0 of a weight is its output side, so cutting the fused input projection there gives five
  // separate layers. The fused output projection is cut on axis 1, its input side, and the two
  // partial products then add up to the fused result. Verify::All makes the update fail if a
  // parameter is left out of this list.
  split.update({{"toQ.weight", tensor::sliceAxis(w, 0, 0, I)},
                {"toK.weight", tensor::sliceAxis(w, 0, I, 2 * I)},
                {"toV.weight", tensor::sliceAxis(w, 0, 2 * I, 3 * I)},
                {"mlpGate.weight", tensor::sliceAxis(w, 0, 3 * I, 3 * I + M)},
                {"mlpUp.weight", tensor::sliceAxis(w, 0, 3 * I + M, 3 * I + 2 * M)},
                {"normQ.weight", fused.normQ->weight},
                {"normK.weight", fused.normK->weight},
                {"toAttnOut.weight", tensor::sliceAxis(o, 1, 0, I)},
                {"mlpDown.weight", tensor::sliceAxis(o, 1, I, I + M)}},
               tensor::nn::Verify::All);
  // The split layer adds two smaller products where the fused one computes a single larger
  // product, so rounding may differ and the results are compared with a tolerance.
  EXPECT_LE(maxAbsDiff(split(x, rope), fused(x, rope)), 1e-4f);
  EXPECT_LE(maxAbsDiff(split(x, std::nullopt), fused(x, std::nullopt)), 1e-4f);
}

TEST_F(SingleStreamBlockFixture, ExtractionAndCachedForms) {
  auto mods = randomSets(1, 92);
  // The last two arguments are the text and reference counts. This form takes one joint sequence,
  // so it needs them to find where the references lie.
  auto none = block->callWithKVExtraction(x, temb, rope, mods, 3, 0);
  EXPECT_LE(maxAbsDiff(none.output, (*block)(x, Array(), temb, rope, mods)), 1e-6f);
  EXPECT_EQ(none.cache.keys.shape(), (tensor::Shape{1, kHeads, 0, kHeadDim}));

  // Joint sequence: 3 text, 2 reference, 4 output tokens.
  Array txt = randomArray({1, 3, kDim}, 11), refs = randomArray({1, 2, kDim}, 12), out = randomArray({1, 4, kDim}, 13);
  RotaryTables full =
      tables(tensor::concatenate({generateTextPositionIDs(3), referenceIds(2), generateImagePositionIDs(2, 2)}, 0));
  auto ex = block->callWithKVExtraction(tensor::concatenate({txt, refs, out}, 1), temb, full, mods, 3, 2);
  EXPECT_EQ(ex.cache.values.shape(), (tensor::Shape{1, kHeads, 2, kHeadDim}));
  // The fixture's 7-row tables fit here, as they hold the same text and image positions as the
  // full tables without the two reference rows.
  Array cached = block->callWithKVCached(tensor::concatenate({txt, out}, 1), temb, rope, mods, ex.cache, 3);
  // Drops the reference rows 3 and 4 of the extraction output, leaving the 3 text and 4 output
  // tokens that the cached pass returns.
  Array expected =
      tensor::concatenate({tensor::sliceAxis(ex.output, 1, 0, 3), tensor::sliceAxis(ex.output, 1, 5, 9)}, 1);
  EXPECT_LE(maxAbsDiff(cached, expected), 1e-5f);

  auto ex2 = block->callWithKVExtraction(tensor::concatenate({txt, refs, randomArray({1, 4, kDim}, 14)}, 1), temb, full,
                                         mods, 3, 2);
  // Only the output tokens differ between the two runs, so the reference rows have to come out the
  // same.
  EXPECT_LE(maxAbsDiff(tensor::sliceAxis(ex2.output, 1, 3, 5), tensor::sliceAxis(ex.output, 1, 3, 5)), 1e-6f);
}

TEST_F(SingleStreamBlockFixture, StackUpdatesOnlyTheImageStream) {
  Flux2SingleTransformerBlocks stack(2, kDim, kHeads, kHeadDim, 3.0f);
  auto mod = std::make_shared<Flux2Modulation>(kDim, 1);
  Array txt = tensor::sliceAxis(x, 1, 0, 3), img = tensor::sliceAxis(x, 1, 3, 7);
  Array h = img;
  // Every block gets the original text again; only the image stream is carried from one block to
  // the next.
  for (const auto& b : stack.blocks) h = (*b)(h, txt, temb, rope, (*mod)(temb));
  EXPECT_LE(maxAbsDiff(stack(img, txt, temb, rope, mod), h), 1e-6f);
}

TEST_F(SingleStreamBlockFixture, BlockWithOwnTablesMatchesSplitLayerOnGivenTables) {
  Flux2SingleTransformerBlockWithRoPE withRope(kDim, kHeads, kHeadDim, 3.0f, {2, 2, 2, 2}, 2000.0f);
  auto mods = randomSets(1, 93);
  Array txt = tensor::sliceAxis(x, 1, 0, 3), img = tensor::sliceAxis(x, 1, 3, 7);
  // Takes position ids instead of finished tables. The axes and the base of 2000 match those of
  // the fixture's tables, so the expected value can be computed with these.
  Array out = withRope(img, txt, temb, generateCombinedPositionIDs(3, 2, 2), mods);
  Array n = modulated(testing::refLayerNorm(x, 1e-6f), mods, 0);
  // Normalisation and attention run over the joint sequence, but the residual is added to the
  // image rows alone.
  Array expected = img + tensor::sliceAxis(gatedBy((*withRope.attn)(n, rope), mods, 0), 1, 3, 7);
  EXPECT_LE(maxAbsDiff(out, expected), 1e-5f);
  // The tables are derived from the ids and must not show up as weights that a checkpoint would
  // have to supply.
  EXPECT_TRUE(withRope.rope->parameters().empty());
}

}  // namespace
}  // namespace flux2
