// The decoding-step ops against the separate ops they stand for: the same bits, one node, and a
// cache written in place that attends like the whole sequence does.
#include <cstring>

#include "Tensor/Core/Node.h"
#include "Tensor/Core/Primitive.h"
#include "Tensor/NN/LinearStack.h"
#include "TestUtil.h"

namespace tensor {
namespace {

using test::randomArray;

// Packing into contiguous form first makes a strided view comparable with a freshly computed
// array, and evaluation must come before the raw pointer is read. The bytes are copied, so they
// stay valid after later in-place writes.
std::vector<uint8_t> bytesOf(const Array& a) {
  const Array c = contiguous(a);
  c.eval();
  const auto* p = static_cast<const uint8_t*>(c.rawData());
  return std::vector<uint8_t>(p, p + c.nbytes());
}

// Names the op that will compute an array, or "evaluated" when its node has no primitive. The
// tests ask before reading any values, while the op is still attached to the node.
const char* producer(const Array& a) { return a.node()->primitive ? a.node()->primitive->name() : "evaluated"; }

// Runs fn at 1, 2 and 8 threads and expects the same bytes each time.
void expectSameAtEveryThreadCount(const std::function<Array()>& fn) {
  const int saved = backend::threadCount();
  std::vector<std::vector<uint8_t>> results;
  // fn has to build a new array on each call; returning one that is already evaluated would
  // compare a result with itself.
  for (int n : {1, 2, 8}) {
    backend::setThreadCount(n);
    results.push_back(bytesOf(fn()));
  }
  backend::setThreadCount(saved);
  EXPECT_EQ(results[1], results[0]) << "2 threads";
  EXPECT_EQ(results[2], results[0]) << "8 threads";
}

// One configuration of the fused step: how the weight is stored, whether a bias and a norm take
// part, what follows the product, and how many input rows there are.
struct LinearCase {
  const char* name;
  Dtype dtype;
  int bits;  // 0: dense
  bool bias, norm;
  fast::LinearStep::Then then;
  int64_t rows;
};

TEST(Steps, LinearIsTheSeparateOpsInOneNode) {
  using Then = fast::LinearStep::Then;
  // K is two quantization groups of 64, and N is even because the gated cases split the output
  // into halves.
  const int64_t K = 128, N = 96;
  const LinearCase cases[] = {
      {"dense f32", float32, 0, false, true, Then::None, 1},
      {"dense f32 with bias, residual", float32, 0, true, true, Then::Add, 3},
      {"dense bf16, gated", bfloat16, 0, false, true, Then::SwiGLU, 1},
      {"8-bit bf16, norm and residual", bfloat16, 8, false, true, Then::Add, 1},
      {"8-bit bf16, gated, few rows", bfloat16, 8, false, true, Then::SwiGLU, 5},
      {"8-bit bf16, gated, many rows", bfloat16, 8, false, true, Then::SwiGLU, 20},
      {"4-bit bf16 with bias, no norm", bfloat16, 4, true, false, Then::None, 1},
      {"4-bit f32, residual", float32, 4, false, false, Then::Add, 2},
      {"8-bit bf16 without offsets", bfloat16, 8, false, true, Then::None, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Array x = randomArray({1, c.rows, K}, 1, c.dtype, -2, 2);
    const Array norm = randomArray({K}, 2, c.dtype, 0.5f, 1.5f);
    const Array dense = randomArray({N, K}, 3, c.dtype, -0.1f, 0.1f);
    fast::LinearWeights w;
    if (c.bits) {
      const QuantizedWeight q = quantize(dense, 64, c.bits);
      w.weight = q.weight;
      w.scales = q.scales;
      // The offsets are dropped on the strength of the case's name, so renaming that case changes
      // what is tested. These per-group offsets, w.biases, are separate from the layer's own bias,
      // w.bias, set below.
      if (std::string(c.name).find("without offsets") == std::string::npos) w.biases = q.biases;
      w.bits = c.bits;
    } else {
      w.weight = dense;
    }
    if (c.bias) w.bias = randomArray({N}, 4, c.dtype);
    fast::LinearStep step;
    if (c.norm) step.norm = norm;
    // The same epsilon goes to rmsNorm in the reference; a different one would break the byte
    // comparison.
    step.eps = 1e-5f;
    step.then = c.then;
    if (c.then == Then::Add) step.residual = randomArray({1, c.rows, N}, 5, c.dtype);

    // What the layers computed before, op by op.
    const Array h = c.norm ? fast::rmsNorm(x, norm, 1e-5f) : x;
    // The fused op accepts missing offsets, while the reference passes zeros for them, so this
    // case also shows that leaving them out means zero.
    const Array offsets = c.bits && w.biases.isNull() ? zerosLike(w.scales) : w.biases;
    // The results are compared byte for byte, so the reference must round as the fused op does: a
    // dense bias goes through addmm together with the product, while a quantized product gets its
    // bias in a separate addition.
    Array y = c.bits ? quantizedMatmul(h, w.weight, w.scales, offsets, true, 64, c.bits)
                     : (c.bias ? addmm(w.bias, h, transpose(dense)) : matmul(h, transpose(dense)));
    if (c.bits && c.bias) y = y + w.bias;
    if (c.then == Then::Add) y = step.residual + y;
    // The first 48 of the 96 columns go through silu and scale the other 48, so a gated result is
    // half as wide as the weight's output.
    if (c.then == Then::SwiGLU) y = silu(contiguous(sliceAxis(y, -1, 0, N / 2))) * sliceAxis(y, -1, N / 2, N);

    const Array fused = fast::linear(x, w, step);
    EXPECT_STREQ(producer(fused), "LinearStep");
    // Shape and dtype are asserted first, since equal bytes alone would not prove that either
    // matches.
    ASSERT_EQ(fused.shape(), y.shape());
    ASSERT_EQ(fused.dtype(), y.dtype());
    EXPECT_EQ(bytesOf(fused), bytesOf(y));
    expectSameAtEveryThreadCount([&] { return fast::linear(x, w, step); });
  }
}

TEST(Steps, LinearOfMixedDtypesIsBuiltFromTheSeparateOps) {
  // A float32 norm weight on bf16 rows promotes the norm's result, as rmsNorm does.
  const Array x = randomArray({1, 1, 64}, 6, bfloat16), norm = randomArray({64}, 7, float32, 0.5f, 1.5f);
  fast::LinearWeights w;
  w.weight = randomArray({32, 64}, 8, bfloat16, -0.1f, 0.1f);
  fast::LinearStep step;
  step.norm = norm;
  const Array fused = fast::linear(x, w, step);
  const Array separate = matmul(fast::rmsNorm(x, norm, step.eps), transpose(w.weight));
  EXPECT_EQ(fused.dtype(), float32);
  EXPECT_EQ(bytesOf(fused), bytesOf(separate));
}

// One configuration of a cached step: L is the number of new rows, offsetArray chooses between one
// rotary offset per batch entry and a single integer, and tol is the allowed difference from the
// reference.
struct AttentionCase {
  const char* name;
  Dtype dtype;
  int64_t L;
  bool norms, rope, offsetArray;
  float tol;
};

TEST(Steps, CachedAttentionWritesInPlaceAndAttendsLikeTheBlendedCache) {
  const int64_t B = 2, Hq = 4, Hkv = 2, D = 16, cached = 5, capacity = 12;
  const AttentionCase cases[] = {
      {"f32 one row, norms and rope", float32, 1, true, true, true, 2e-5f},
      {"f32 three rows, rope at an integer offset", float32, 3, false, true, false, 2e-5f},
      {"bf16 one row, norms and rope", bfloat16, 1, true, true, false, 2e-2f},
      {"bf16 two rows, no transform", bfloat16, 2, false, false, false, 2e-2f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cached rows already in the buffers; the rest of the buffers is zero.
    const Array oldK = randomArray({B, Hkv, cached, D}, 11, c.dtype), oldV = randomArray({B, Hkv, cached, D}, 12, c.dtype);
    // A step writes into its buffers, so each run needs new ones. They are evaluated here because
    // cachedAttention refuses a cache that is still lazy.
    const auto freshCache = [&](const Array& rows) {
      Array buffer = contiguous(pad(rows, {{0, 0}, {0, 0}, {0, capacity - cached}, {0, 0}}));
      buffer.eval();
      return buffer;
    };
    // q, k and v as column ranges of one projection's output.
    const Array qkv = randomArray({B, c.L, (Hq + 2 * Hkv) * D}, 13, c.dtype, -2, 2);
    // The projection is (4 + 2 * 2) * 16 = 128 columns wide: q takes columns 0 to 63, k 64 to 95
    // and v 96 to 127.
    const Array q = sliceAxis(qkv, 2, 0, Hq * D), k = sliceAxis(qkv, 2, Hq * D, (Hq + Hkv) * D),
                v = sliceAxis(qkv, 2, (Hq + Hkv) * D, (Hq + 2 * Hkv) * D);
    // This transform applies to q and k only; in the reference v is split into heads with an empty
    // transform, with neither norm nor rotation.
    fast::HeadTransform t;
    if (c.norms) {
      t.qNorm = randomArray({D}, 14, c.dtype, 0.5f, 1.5f);
      t.kNorm = randomArray({D}, 15, c.dtype, 0.5f, 1.5f);
    }
    if (c.rope) t.ropeDims = int(D);
    // Both forms give the same position: the new rows come after the cached ones, so their
    // rotation starts at 5 for both batch entries.
    if (c.offsetArray)
      t.offset = Array::fromVector<int32_t>({int32_t(cached), int32_t(cached)}, {B});
    else
      t.offsetValue = cached;

    // The reference: the transformed new rows joined to the cached ones, attended causally.
    const Array kh = fast::transformHeads(k, Hkv, t.kNorm, t), vh = fast::transformHeads(v, Hkv, Array(), {});
    const Array qh = fast::transformHeads(q, Hq, t.qNorm, t);
    // There are 4 query heads but 2 key and value heads, so each of the latter serves two query
    // heads. The scale 0.25 is 1 / sqrt(16) for heads of width 16.
    const Array blended = fast::scaledDotProductAttention(qh, concatenate({oldK, kh}, 2), concatenate({oldV, vh}, 2),
                                                          0.25f, fast::Causal{});
    // Attention returns {B, heads, L, D}; the heads go back next to each other to match the {B, L,
    // Hq * D} layout of the fused op.
    const Array want = reshape(transpose(blended, {0, 2, 1, 3}), {B, c.L, Hq * D});

    const Array keys = freshCache(oldK), values = freshCache(oldV);
    const Array got = fast::cachedAttention(q, k, v, keys, values, cached, 0.25f, t);
    EXPECT_STREQ(producer(got), "CachedAttention");
    ASSERT_EQ(got.shape(), want.shape());
    // Reading the values runs the step, and only then are the new rows in the buffers, so this has
    // to come before the cache checks. The attention output is compared within a tolerance, the
    // cache contents exactly.
    test::expectNear(got.toVector<float>(), want.toVector<float>(), c.tol);
    // The new rows went into the buffers in place, as the separate ops compute them; the rows
    // after them are untouched.
    EXPECT_EQ(bytesOf(sliceAxis(keys, 2, 0, cached + c.L)), bytesOf(concatenate({oldK, kh}, 2)));
    EXPECT_EQ(bytesOf(sliceAxis(values, 2, 0, cached + c.L)), bytesOf(concatenate({oldV, vh}, 2)));
    // With three new rows, for example, positions 8 to 11 must still hold the zeros from the
    // padding.
    EXPECT_EQ(max(abs(astype(sliceAxis(keys, 2, cached + c.L, capacity), float32))).item<float>(), 0.0f);

    // Reusing one pair of buffers would let a later run find the rows written by an earlier one,
    // so both are rebuilt inside the function.
    expectSameAtEveryThreadCount([&] {
      const Array k2 = freshCache(oldK), v2 = freshCache(oldV);
      return fast::cachedAttention(q, k, v, k2, v2, cached, 0.25f, t);
    });
  }
}

TEST(Steps, CachedStepsOnOneCacheRunInOrder) {
  // Two steps built before either is evaluated: evaluating the second writes the first's row too.
  const int64_t B = 1, H = 2, D = 8, capacity = 4;
  Array keys = zeros({B, H, capacity, D}), values = zeros({B, H, capacity, D});
  // The buffers must exist before a step can write into them, so they are evaluated up front.
  eval(keys, values);
  const Array rows = randomArray({B, 2, 3 * H * D}, 21);
  // Picks one of the two rows and one block of H * D = 16 columns from it: block 0 is q, 1 is k
  // and 2 is v.
  const auto part = [&](int64_t l, int64_t which) {
    return sliceAxis(sliceAxis(rows, 1, l, l + 1), 2, which * H * D, (which + 1) * H * D);
  };
  const Array first = fast::cachedAttention(part(0, 0), part(0, 1), part(0, 2), keys, values, 0, 0.5f);
  // Passing first as the last argument makes this step depend on it. Without that link nothing
  // would order the two writes, and row 0 of the cache could still be empty when this step attends
  // to it.
  const Array second = fast::cachedAttention(part(1, 0), part(1, 1), part(1, 2), keys, values, 1, 0.5f, {}, first);
  second.eval();
  // Splits both rows into heads at once, as {B, H, 2, D}, so the reference can attend over the
  // whole sequence in one call.
  const auto heads = [&](int64_t which) {
    return transpose(reshape(sliceAxis(rows, 2, which * H * D, (which + 1) * H * D), {B, 2, H, D}), {0, 2, 1, 3});
  };
  const Array want = fast::scaledDotProductAttention(heads(0), heads(1), heads(2), 0.5f, fast::Causal{});
  // The second step yields only the output of row 1, so that row is cut out of the two-row
  // reference.
  test::expectNear(second.toVector<float>(), sliceAxis(transpose(want, {0, 2, 1, 3}), 1, 1, 2).toVector<float>(),
                   1e-5f);
  // Only second was evaluated directly, so finding both rows of keys here shows that first ran as
  // well.
  EXPECT_EQ(bytesOf(sliceAxis(keys, 2, 0, 2)), bytesOf(heads(1)));
}

TEST(Steps, CachedAttentionRefusesWhatDoesNotFit) {
  Array keys = zeros({1, 2, 4, 8}), values = zeros({1, 2, 4, 8});
  eval(keys, values);
  // The cache has 2 heads of width 8, so k and v must be 16 wide; q at 32 makes 4 heads, a
  // multiple of 2.
  const Array q = zeros({1, 1, 32}), kv = zeros({1, 1, 16});
  EXPECT_THROW(fast::cachedAttention(q, kv, kv, keys, values, 4, 1.0f), TensorError);           // full
  EXPECT_THROW(fast::cachedAttention(q, zeros({1, 1, 8}), kv, keys, values, 0, 1.0f), TensorError);  // k's width
  // A width of 24 makes 3 query heads, which cannot be shared evenly between 2 key heads.
  EXPECT_THROW(fast::cachedAttention(zeros({1, 1, 24}), kv, kv, keys, values, 0, 1.0f), TensorError);  // q heads
  EXPECT_THROW(fast::cachedAttention(q, kv, kv, zeros({1, 2, 4, 8}), values, 0, 1.0f), TensorError);  // lazy cache
  fast::HeadTransform odd;
  // Rotation works on pairs of dimensions, so an odd count is refused.
  odd.ropeDims = 3;
  EXPECT_THROW(fast::cachedAttention(q, kv, kv, keys, values, 0, 1.0f, odd), TensorError);
}

// ---- stacked layers

std::shared_ptr<nn::Linear> makeLayer(int64_t K, int64_t N, int bits) {
  // Zero bits gives a dense bfloat16 layer; anything else quantizes such a layer in groups of 64,
  // which is why the tests use input widths that are multiples of 64.
  auto dense = std::make_shared<nn::Linear>(K, N, false, bfloat16);
  if (!bits) return dense;
  return nn::QuantizedLinear::fromLinear(*dense, 64, bits);
}

// A small module with three layers that share an input, able to run them one by one or through the
// stack. Both ways return bytes in the order a, b, c, so their results compare directly.
struct Projections : nn::Module {
  std::shared_ptr<nn::Linear> a, b, c;
  // The stack gets the addresses of the members, not of the layers, so it can see whichever layer
  // a member holds at the time. The members are still null here and are filled in the constructor.
  // The addresses also tie the stack to this very object.
  nn::LinearStack stack{{&a, &b, &c}};
  // A negative bitsB means the same storage for all three layers; otherwise b and c differ from a,
  // which yields a set that cannot be stacked.
  Projections(int64_t K, int bitsA, int bitsB = -1) {
    registerChild("a", a = makeLayer(K, 64, bitsA));
    registerChild("b", b = makeLayer(K, 32, bitsB < 0 ? bitsA : bitsB));
    registerChild("c", c = makeLayer(K, 32, bitsB < 0 ? bitsA : bitsB));
    std::vector<Array> all;
    for (auto& [name, p] : parameters()) all.push_back(p);
    // Lazy parameters would take up memory only later and upset the memory comparisons in the
    // tests, so they are evaluated now.
    eval(all);
  }
  std::vector<std::vector<uint8_t>> alone(const Array& x) const {
    return {bytesOf((*a)(x)), bytesOf((*b)(x)), bytesOf((*c)(x))};
  }
  std::vector<std::vector<uint8_t>> stacked(const Array& x) const {
    std::vector<std::vector<uint8_t>> out;
    for (const Array& y : stack(x)) out.push_back(bytesOf(y));
    return out;
  }
  size_t weightBytes() const {
    size_t n = 0;
    for (auto& [name, p] : parameters()) n += p.nbytes();
    return n;
  }
};

TEST(LinearStack, OneProductGivesEveryLayersOutputAndHoldsTheWeightsOnce) {
  for (int bits : {0, 8}) {
    SCOPED_TRACE(bits);
    Projections m(128, bits);
    const Array x = randomArray({1, 1, 128}, 31, bfloat16);
    const auto alone = m.alone(x);
    // Taken before anything is stacked. A lasting second copy of the weights would add about
    // weightBytes() to it, so staying below half of that rules one out.
    const size_t before = memory::activeMemory();
    fast::LinearWeights w;
    EXPECT_TRUE(m.stack.stacked(w));
    // The output itself only cuts its part out of a shared result; the node it reads from is the
    // one product over all layers.
    EXPECT_STREQ(producer(Array(m.stack(x)[0].node()->inputs[0])), "LinearStep");
    EXPECT_EQ(m.stacked(x), alone);
    // The layers read views of the stacked arrays now: the weights are not held twice, and each
    // layer alone still gives what it gave.
    EXPECT_LT(memory::activeMemory(), before + m.weightBytes() / 2);
    EXPECT_EQ(m.alone(x), alone);
  }
}

TEST(LinearStack, FollowsReplacedWeightsAndLayersAndFreesWithThem) {
  Projections m(128, 8);
  const Array x = randomArray({1, 1, 128}, 32, bfloat16);
  // Running once builds the stack, so the changes below meet existing stacked arrays and not a
  // first build.
  m.stacked(x);
  // A new checkpoint for one layer, another layer in a member: both are followed.
  auto fresh = makeLayer(128, 32, 8);
  // This puts new arrays into the existing layer b, while setChild below swaps the whole layer c,
  // so the two ways in which a stack can go stale are both covered.
  m.update({{"b.weight", fresh->weight}, {"b.scales", dynamic_cast<nn::QuantizedLinear&>(*fresh).scales},
            {"b.biases", dynamic_cast<nn::QuantizedLinear&>(*fresh).biases}});
  ASSERT_TRUE(m.setChild("c", makeLayer(128, 32, 8)));
  EXPECT_EQ(m.stacked(x), m.alone(x));
  // Clearing the layers frees the stacked arrays too.
  const size_t held = memory::activeMemory();
  // The size has to be read before the update, because afterwards the parameters are empty.
  const size_t weights = m.weightBytes();
  nn::Parameters empty;
  for (auto& [name, p] : m.parameters()) empty[name] = zeros({0}, int32);
  m.update(empty);
  // Active memory must fall by more than half the weight size; stacked arrays kept alive by the
  // stack would prevent that.
  EXPECT_LT(memory::activeMemory() + weights / 2, held);
}

TEST(LinearStack, LayersThatDoNotStackAndManyRowsRunLayerByLayer) {
  Projections mixed(128, 8, 0);  // one quantized layer, two dense ones
  const Array x = randomArray({1, 1, 128}, 33, bfloat16);
  fast::LinearWeights w;
  // A false result means no combined weight exists, and the call below must then give what the
  // separate layers give.
  EXPECT_FALSE(mixed.stack.stacked(w));
  EXPECT_EQ(mixed.stacked(x), mixed.alone(x));
  Projections m(128, 8);
  // One row above the limit is the smallest input that leaves the stacked path, so the output
  // comes straight from a layer's own quantized product.
  const Array rows = randomArray({1, nn::LinearStack::kStackedRows + 1, 128}, 34, bfloat16);
  EXPECT_STREQ(producer(m.stack(rows)[0]), "QuantizedMatmul");
  EXPECT_EQ(m.stacked(rows), m.alone(rows));
}

TEST(LinearStack, GatedIsSiluOfTheFirstTimesTheSecond) {
  for (int bits : {0, 4}) {
    SCOPED_TRACE(bits);
    std::shared_ptr<nn::Linear> gate = makeLayer(128, 48, bits), up = makeLayer(128, 48, bits);
    const nn::LinearStack pair{{&gate, &up}};
    nn::RMSNorm norm(128);
    // The norm weight is bfloat16 like the rows; a float32 one would promote the normalized rows
    // and take the step off the single-node path.
    norm.weight = randomArray({128}, 35, bfloat16, 0.5f, 1.5f);
    const Array x = randomArray({1, 2, 128}, 36, bfloat16);
    const Array h = norm(x);
    // The norm is handed to the pair and applied once to the shared input, so the reference
    // normalizes x first and feeds the same h to both layers.
    EXPECT_EQ(bytesOf(pair.gated(x, &norm)), bytesOf(silu((*gate)(h)) * (*up)(h)));
    EXPECT_STREQ(producer(pair.gated(x, &norm)), "LinearStep");
  }
  // Outputs of 32 and 16 columns cannot be multiplied element by element, so a gated pair needs
  // equal widths.
  std::shared_ptr<nn::Linear> a = makeLayer(64, 32, 0), b = makeLayer(64, 16, 0);
  EXPECT_THROW(nn::LinearStack({&a, &b}).gated(zeros({1, 64}, bfloat16)), TensorError);
}

}  // namespace
}  // namespace tensor
