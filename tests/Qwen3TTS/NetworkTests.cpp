// The networks against direct computations with plain operations, their caches and causality.
#include <gtest/gtest.h>

#include <cmath>

#include "MLXCommon/SDPA.h"
#include "Qwen3TTS/CodePredictor.h"
#include "Qwen3TTS/SpeakerEncoder.h"
#include "Qwen3TTS/SpeechTokenizerDecoder.h"
#include "Qwen3TTS/SpeechTokenizerEncoder.h"
#include "Qwen3TTS/Talker.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/Transforms.h"
#include "tests/Support/TinyQwen3TTS.h"

namespace qwen3tts {
namespace {

using tensor::Array;

// Both sides are cast to float32, so a bfloat16 result can be held against a float32 one. The
// maximum, not the mean, is taken, so one bad element is enough to fail a bound.
float maxDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::astype(a, tensor::float32) - tensor::astype(b, tensor::float32)))
      .item<float>();
}

// ---- plain-operation references

Array rmsNorm(const Array& x, const Array& w, float eps) {
  // The mean keeps its last axis with size 1, so the inverse root broadcasts over the features.
  // eps sits inside the root, which keeps an all-zero row finite: it gives 0 · 1/√eps = 0.
  return x * tensor::rsqrt(tensor::mean(tensor::square(x), -1, true) + Array(eps)) * w;
}

// Rotate-half rotary embedding of x [B, H, L, D] for positions offset … offset + L − 1.
Array rope(const Array& x, float theta, int64_t offset) {
  const int64_t L = x.shape(2), D = x.shape(3), half = D / 2;
  // Both tables are row-major with L rows of half columns, so position p and frequency i sit at p
  // · half + i.
  std::vector<float> c(size_t(L * half)), s(size_t(L * half));
  for (int64_t p = 0; p < L; ++p)
    for (int64_t i = 0; i < half; ++i) {
      // The angle is worked out in double and rounded only after the cosine or sine. With D = 4
      // and theta = 10000, i = 0 turns by the position itself and i = 1 by 0.01 of it.
      const double angle = double(offset + p) * std::pow(double(theta), -2.0 * double(i) / double(D));
      c[size_t(p * half + i)] = float(std::cos(angle));
      s[size_t(p * half + i)] = float(std::sin(angle));
    }
  const Array cs = Array::fromVector(c, {L, half}), sn = Array::fromVector(s, {L, half});
  const Array x1 = tensor::sliceAxis(x, -1, 0, half), x2 = tensor::sliceAxis(x, -1, half, D);
  // Component i is rotated together with component i + half, not with its neighbour. The two
  // halves must be joined in this order to keep that layout.
  return tensor::concatenate({x1 * cs - x2 * sn, x2 * cs + x1 * sn}, -1);
}

// softmax(q·kᵀ·scale + causal) · v, key/value heads repeated for their query heads.
Array attention(const Array& q, const Array& k, const Array& v, float scale) {
  const int64_t Hq = q.shape(1), Hkv = k.shape(1), L = q.shape(2), S = k.shape(2);
  // Hq must be a multiple of Hkv, since the integer division would otherwise leave fewer key heads
  // than query heads.
  const Array kk = tensor::repeat(k, Hq / Hkv, 1), vv = tensor::repeat(v, Hq / Hkv, 1);
  Array scores = tensor::matmul(q, tensor::transpose(kk, {0, 1, 3, 2})) * Array(scale);
  // S − L is the number of key positions that come before the first query. It is zero when keys
  // and queries cover the same steps, as they do in referenceLayer.
  scores = scores + mlxcommon::causalMask(L, S - L, tensor::float32);
  return tensor::matmul(tensor::softmax(scores, -1), vv);
}

Array linear(const tensor::nn::Linear& l, const Array& x) {
  // The weight is stored as [outputs, inputs], so it is transposed to multiply row vectors from
  // the right. A layer built without a bias holds a null array, which must not be added.
  Array y = tensor::matmul(x, tensor::transpose(l.weight));
  return l.bias.isNull() ? y : y + l.bias;
}

// Recomputes one pre-norm decoder layer over a whole sequence with the layer's own weights but
// none of its code paths. It keeps no cache and numbers positions from 0, so it can only stand for
// a pass that starts at the beginning. The template takes any layer type that has the same member
// names.
template <typename Layer>
Array referenceLayer(const Layer& layer, const Array& x, float theta, float eps) {
  const auto& a = *layer.selfAttn;
  const int64_t B = x.shape(0), L = x.shape(1);
  const Array h = rmsNorm(x, layer.inputLayerNorm->weight, eps);
  auto heads = [&](const Array& y, int64_t n) {
    return tensor::transpose(tensor::reshape(y, {B, L, n, a.headDim}), {0, 2, 1, 3});
  };
  // Queries and keys are normalized after the split into heads, so the mean runs over headDim
  // values and not over the full projection. The heads move to axis 1 only afterwards, which puts
  // positions on axis 2 where rope expects them.
  Array q = tensor::transpose(
      rmsNorm(tensor::reshape(linear(*a.qProj, h), {B, L, a.numHeads, a.headDim}), a.qNorm->weight, eps), {0, 2, 1, 3});
  Array k = tensor::transpose(
      rmsNorm(tensor::reshape(linear(*a.kProj, h), {B, L, a.numKVHeads, a.headDim}), a.kNorm->weight, eps),
      {0, 2, 1, 3});
  // Values are neither normalized nor rotated: position enters through the query-key scores alone.
  const Array v = heads(linear(*a.vProj, h), a.numKVHeads);
  q = rope(q, theta, 0);
  k = rope(k, theta, 0);
  // The heads go back behind the position axis before they are merged. The last size is inferred
  // as numHeads · headDim, which need not equal the hidden size because oProj maps it back.
  const Array o = tensor::reshape(tensor::transpose(attention(q, k, v, a.scale), {0, 2, 1, 3}), {B, L, -1});
  const Array r = x + linear(*a.oProj, o);
  const Array m = rmsNorm(r, layer.postAttentionLayerNorm->weight, eps);
  const auto& mlp = *layer.mlp;
  return r + linear(*mlp.downProj, tensor::silu(linear(*mlp.gateProj, m)) * linear(*mlp.upProj, m));
}

// The key is built from the seed passed in, so the same seed and shape give the same input
// whatever was drawn before.
Array randomInput(const tensor::Shape& shape, uint64_t seed) {
  return tensor::random::normal(shape, tensor::float32, 0.0, 1.0, tensor::random::key(seed));
}

// ---- talker

TEST(Talker, MatchesADirectComputationAndItsCachedStepsMatchOnePass) {
  tensor::random::KeyScope scope(uint64_t(3));
  const TalkerConfig c = tiny::talker();
  TalkerModel talker(c);
  const Array x = randomInput({1, 6, c.hiddenSize}, 11);

  // The list starts empty and the model fills it with one cache per layer, which the size check
  // below confirms.
  std::vector<tensor::nn::KVCache> whole;
  const auto full = talker(x, positionArray(0), Array(), whole);
  // Each layer's output feeds the next one, so the reference covers the stack as a whole. The
  // final norm and the head are applied once, after the last layer.
  Array reference = x;
  for (const auto& layer : talker.layers) reference = referenceLayer(*layer, reference, c.ropeTheta, c.rmsNormEps);
  const Array referenceLogits = linear(*talker.codecHead, rmsNorm(reference, talker.norm->weight, c.rmsNormEps));
  EXPECT_LT(maxDiff(full.logits, referenceLogits), 2e-4f);
  ASSERT_EQ(whole.size(), c.numLayers);
  EXPECT_EQ(whole[0].length(), 6);

  // A prefill of four positions then two single steps gives the last rows of the one pass.
  std::vector<tensor::nn::KVCache> cache;
  // The prefill's logits are not compared. The call is there to leave four positions in the cache
  // for the steps that follow.
  talker(tensor::sliceAxis(x, 1, 0, 4), positionArray(0), Array(), cache).logits.eval();
  for (int64_t p = 4; p < 6; ++p) {
    // The position passed in has to equal the cache length, 4 and then 5. Another value would
    // rotate queries and keys by angles that differ from those of the single pass.
    const auto step = talker(tensor::sliceAxis(x, 1, p, p + 1), positionArray(p), Array(), cache);
    EXPECT_LT(maxDiff(step.logits, tensor::sliceAxis(full.logits, 1, p, p + 1)), 1e-4f) << p;
    EXPECT_LT(maxDiff(step.hidden, tensor::sliceAxis(full.hidden, 1, p, p + 1)), 1e-4f) << p;
    EXPECT_EQ(cache[0].length(), p + 1);
  }
  // Two new positions after a cache of four see the cache and each other causally.
  std::vector<tensor::nn::KVCache> twoAtOnce;
  talker(tensor::sliceAxis(x, 1, 0, 4), positionArray(0), Array(), twoAtOnce).logits.eval();
  // One start position serves both tokens, which take positions 4 and 5. The first must not see
  // the second, so this step needs a real mask, unlike a single-token step.
  const auto pair = talker(tensor::sliceAxis(x, 1, 4, 6), positionArray(4), Array(), twoAtOnce);
  EXPECT_LT(maxDiff(pair.logits, tensor::sliceAxis(full.logits, 1, 4, 6)), 1e-4f);
}

TEST(Talker, EmbedsTextThroughTheProjectionAndCausalMasksHaveTheirShape) {
  tensor::random::KeyScope scope(uint64_t(4));
  const TalkerConfig c = tiny::talker();
  TalkerModel talker(c);
  const Array ids = Array::fromVector<int32_t>({1, 5, 7}, {1, 3});
  const Array e = talker.embedText(ids);
  EXPECT_EQ(e.shape(), (tensor::Shape{1, 3, c.hiddenSize}));
  const Array direct =
      linear(*talker.textProjection->fc2,
             tensor::silu(linear(*talker.textProjection->fc1, tensor::take(talker.textEmbedding->weight, ids, 0))));
  EXPECT_LT(maxDiff(e, direct), 1e-5f);

  // The values are rows of queries over columns of keys. Row 1 is 0, 0, −1e9, −1e9: the second
  // query sees itself and the one before it.
  EXPECT_EQ(mlxcommon::causalMask(4, 0, tensor::float32).toVector<float>(),
            (std::vector<float>{0, -1e9f, -1e9f, -1e9f, 0, 0, -1e9f, -1e9f, 0, 0, 0, -1e9f, 0, 0, 0, 0}));
  // Two new queries over two cached keys give rows of four. The cached columns are open to both,
  // so only the first query's view of the second new key is closed.
  EXPECT_EQ(mlxcommon::causalMask(2, 2, tensor::float32).toVector<float>(),
            (std::vector<float>{0, 0, 0, -1e9f, 0, 0, 0, 0}));
}

// ---- steps of packed 8-bit networks

// Random bf16 values for the floating parameters and packed codes of random weights for the
// quantized layers (a checkpoint's placeholders are zeros).
void randomisePacked(tensor::nn::Module& m, uint64_t seed) {
  // The uniform draws below take no key of their own, so the seed of this scope is what makes the
  // weights the same on every run.
  tensor::random::KeyScope scope(seed);
  tensor::nn::Parameters p;
  for (auto& [path, module] : m.namedModules(true)) {
    if (auto* q = dynamic_cast<tensor::nn::QuantizedLinear*>(module.get())) {
      // The packed weight's second dimension counts storage words, not inputs, so the input width
      // is recovered from the groups. Two columns of scales with groups of 32 mean 64 inputs.
      const int64_t K = q->scales.shape(1) * q->groupSize;
      const auto w =
          tensor::quantize(tensor::astype(tensor::random::uniform({q->weight.shape(0), K}, tensor::float32, -0.2, 0.2),
                                          tensor::bfloat16),
                           q->groupSize, q->bits);
      // The root module has an empty path, and its parameters must not get a leading dot or the
      // update would not find them.
      const std::string at = path.empty() ? "" : path + ".";
      p[at + "weight"] = w.weight;
      p[at + "scales"] = w.scales;
      p[at + "biases"] = w.biases;
    }
  }
  // The second sweep leaves alone what the first one set, or the scales and biases would no longer
  // belong to their codes. Arrays of uint32 are skipped because they hold packed bits, not numbers
  // that could be drawn from a range.
  for (auto& [name, a] : m.parameters())
    if (!p.count(name) && a.dtype() != tensor::uint32)
      p[name] = tensor::astype(tensor::random::uniform(a.shape(), tensor::float32, 0.6, 1.2), tensor::bfloat16);
  m.update(p);
}

// The layer as its operations were written one by one before the step was fused: the separate
// norms, the three projections, the per-head transform, the cache's attention, the output
// projection, the feed-forward and the two residual adds.
Array layerOpByOp(const TalkerDecoderLayer& layer, const Array& x, const Array& offset, tensor::nn::KVCache& cache) {
  const auto& a = *layer.selfAttn;
  const int64_t B = x.shape(0), L = x.shape(1);
  const Array n = (*layer.inputLayerNorm)(x);
  Array q = tensor::reshape((*a.qProj)(n), {B, L, a.numHeads, a.headDim});
  Array k = tensor::reshape((*a.kProj)(n), {B, L, a.numKVHeads, a.headDim});
  Array v = tensor::reshape((*a.vProj)(n), {B, L, a.numKVHeads, a.headDim});
  q = tensor::transpose((*a.qNorm)(q), {0, 2, 1, 3});
  k = tensor::transpose((*a.kNorm)(k), {0, 2, 1, 3});
  v = tensor::transpose(v, {0, 2, 1, 3});
  // The base is read from the layer's own rotary module, so the two paths cannot drift apart. The
  // cast to a reference throws std::bad_cast if the layer holds another kind of rotary embedding.
  const float theta = dynamic_cast<const tensor::nn::RotaryEmbedding&>(*a.rope).base;
  q = tensor::fast::rope(q, int(a.headDim), false, theta, 1.0f, offset);
  k = tensor::fast::rope(k, int(a.headDim), false, theta, 1.0f, offset);
  // The call both appends the new keys and values and attends over all that is stored, so it must
  // run exactly once per step and on a cache the fused path does not share.
  const Array h = x + (*a.oProj)(tensor::fast::mergeHeads(cache.appendAndAttend(q, k, v, a.scale)));
  const auto& mlp = *layer.mlp;
  const Array m = (*layer.postAttentionLayerNorm)(h);
  return h + (*mlp.downProj)(tensor::silu((*mlp.gateProj)(m)) * (*mlp.upProj)(m));
}

// A view may have strides, so it is made contiguous first, and it must be evaluated before its
// memory is read. The bytes are copied out, so the result outlives the array. Comparing bytes is
// stricter than comparing floats: 0 and −0 differ.
std::vector<uint8_t> bytesOf(const Array& a) {
  const Array c = tensor::contiguous(a);
  c.eval();
  const auto* p = static_cast<const uint8_t*>(c.rawData());
  return std::vector<uint8_t>(p, p + c.nbytes());
}

TEST(Talker, PackedStepsAreTheOpByOpLayersToTheBitAtEveryThreadCount) {
  TalkerConfig c = tiny::talker();
  c.hiddenSize = 64;
  c.headDim = 16;
  c.intermediateSize = 96;
  // The widths 64, 96 and 32 set here are all whole multiples of this group size, as quantization
  // in groups requires.
  c.groupSize = 32;
  c.bits = 8;
  c.textHiddenSize = 32;
  TalkerModel talker(c);
  randomisePacked(talker, 7);
  const Array x = tensor::astype(randomInput({1, 7, c.hiddenSize}, 12), tensor::bfloat16);
  // A prefill of four positions, then single steps: the hidden states of every step.
  const auto steps = [&](bool fused) {
    // The layers are called directly and not through the model, so the caches are sized here. Each
    // call of the lambda starts from empty ones, which keeps the runs independent.
    std::vector<tensor::nn::KVCache> cache(talker.layers.size());
    std::vector<std::vector<uint8_t>> out;
    // p takes the values 0, 4, 5 and 6, giving the slices 0–4, 4–5, 5–6 and 6–7. In each of them p
    // is also the number of positions already cached.
    for (int64_t p = 0; p < 7; p = p == 0 ? 4 : p + 1) {
      Array h = tensor::sliceAxis(x, 1, p, p == 0 ? 4 : p + 1);
      for (size_t i = 0; i < talker.layers.size(); ++i)
        h = fused ? (*talker.layers[i])(h, tensor::fast::Causal{}, {.offsetArray = positionArray(p)}, &cache[i])
                  : layerOpByOp(*talker.layers[i], h, positionArray(p), cache[i]);
      out.push_back(bytesOf(h));
    }
    return out;
  };
  const auto reference = steps(false);
  // The thread count is global to the backend, so it is put back at the end for later tests. The
  // loop uses EXPECT and not ASSERT, since a fatal failure would return before the restore.
  const int saved = tensor::backend::threadCount();
  for (int n : {1, 2, 8}) {
    tensor::backend::setThreadCount(n);
    EXPECT_EQ(steps(true), reference) << n << " threads";
  }
  tensor::backend::setThreadCount(saved);
}

TEST(CodePredictor, PackedFramesAreTheSameAtEveryThreadCount) {
  CodePredictorConfig c = tiny::predictor();
  c.hiddenSize = c.embeddingDim = 64;
  c.headDim = 16;
  c.intermediateSize = 96;
  c.groupSize = 32;
  c.bits = 8;
  CodePredictorModel cp(c);
  randomisePacked(cp, 8);
  const Array input = tensor::astype(randomInput({1, 2, 64}, 23), tensor::bfloat16);
  // One row of noise for each of the 15 predicted code groups. It is drawn once, outside the
  // lambda, so every run samples from the same values.
  const Array noise = tensor::random::gumbel({15, c.vocabSize}, tensor::float32, tensor::random::key(24));
  const auto frame = [&] {
    std::vector<tensor::nn::KVCache> cache;
    std::vector<std::vector<uint8_t>> logits{bytesOf(cp(input, 0, cache))};
    // The code fed at step g is simply g, not a sampled one. A difference in one step's logits
    // therefore cannot change the inputs of the later steps.
    for (int64_t g = 1; g < 15; ++g)
      logits.push_back(
          bytesOf(cp(cp.embedCodecGroup(Array::fromVector<int32_t>({int32_t(g)}, {1, 1}), g - 1), g, cache)));
    // The sampled frame is compared as well as the logits, with temperature 0.8 and a cut at the
    // top 20, so the sampling path is held to the same result.
    return std::make_pair(
        logits, cp.predictFrame(input, Array::scalar(0.8, tensor::float32), noise, 20, false).toVector<int32_t>());
  };
  const int saved = tensor::backend::threadCount();
  tensor::backend::setThreadCount(1);
  const auto one = frame();
  for (int n : {2, 8}) {
    tensor::backend::setThreadCount(n);
    EXPECT_EQ(frame(), one) << n << " threads";
  }
  tensor::backend::setThreadCount(saved);
}

// ---- code predictor

TEST(CodePredictor, FrameCodesFollowTheSamplingRules) {
  tensor::random::KeyScope scope(uint64_t(5));
  CodePredictorModel cp(tiny::predictor(64));  // projection from the talker's width
  ASSERT_NE(cp.smallToMtpProjection, nullptr);
  const Array input = randomInput({1, 2, 64}, 21);
  const Array zeros = tensor::zeros({15, 64});
  const Array noisy = tensor::random::gumbel({15, 64}, tensor::float32, tensor::random::key(22));
  const auto greedy = cp.predictFrame(input, Array::scalar(0.9, tensor::float32), zeros, 0, true).toVector<int32_t>();
  ASSERT_EQ(greedy.size(), 15u);
  // In greedy mode the temperature, the noise and the top-k value must have no effect, so all
  // three are changed here at once.
  EXPECT_EQ(cp.predictFrame(input, Array::scalar(0.3, tensor::float32), noisy, 50, true).toVector<int32_t>(), greedy);
  // Top-1 sampling with no noise is the arg-max too.
  EXPECT_EQ(cp.predictFrame(input, Array::scalar(0.9, tensor::float32), zeros, 1, false).toVector<int32_t>(), greedy);

  // The frame is the direct loop: head 0 on both positions, then each code fed back.
  std::vector<tensor::nn::KVCache> cache;
  // The input has two positions and only the second predicts the first code, so the first row of
  // logits is dropped.
  Array logits = tensor::sliceAxis(cp(input, 0, cache), 1, 1, 2);
  std::vector<int32_t> manual{int32_t(tensor::argmax(logits).item<uint32_t>())};
  for (int64_t g = 1; g < 15; ++g) {
    // Group g is predicted from the code of group g − 1, which is embedded with that group's own
    // table. Mixing up the two indices would still run but give other codes.
    logits = cp(cp.embedCodecGroup(Array::fromVector<int32_t>({manual.back()}, {1, 1}), g - 1), g, cache);
    manual.push_back(int32_t(tensor::argmax(logits).item<uint32_t>()));
  }
  EXPECT_EQ(manual, greedy);
  // Two input positions plus 14 codes fed back make 16. The fifteenth code is never fed back.
  EXPECT_EQ(cache[0].length(), 16);

  const auto heads = cp.predictAllGroupsParallel(input);
  ASSERT_EQ(heads.size(), 15u);
  // The earlier cache already holds 16 positions, so head 3 needs an empty one to see the input
  // alone, with no codes fed back.
  std::vector<tensor::nn::KVCache> fresh;
  const Array pass = tensor::sliceAxis(cp(input, 3, fresh), 1, 1, 2);
  EXPECT_LT(maxDiff(heads[3], pass), 1e-4f);
  EXPECT_THROW(cp.batchEmbedAllGroups(std::vector<int32_t>(14, 0)), std::invalid_argument);
  EXPECT_EQ(cp.batchEmbedAllGroups(std::vector<int32_t>(15, 1)).shape(), (tensor::Shape{1, 1, 64}));
}

TEST(CodePredictor, TopKKeepsTiesAndSampleWithoutNoiseIsTheArgMax) {
  const Array logits = Array::fromVector<float>({1, 3, 3, 2}, {1, 1, 4});
  const Array t = Array::scalar(1.0, tensor::float32);
  // With topK 1 both tied values stay: noise decides between them, never the others.
  const Array preferLast = Array::fromVector<float>({0, 0, 5, 0}, {1, 4});
  // The cut keeps whatever reaches the largest logit, 3. Index 2 then scores 3 + 5 = 8 against 3
  // for index 1.
  EXPECT_EQ(sampleFrameToken(logits, t, preferLast, 1, false).item<int32_t>(), 2);
  const Array preferFirst = Array::fromVector<float>({9, 0, 0, 0}, {1, 4});
  // Index 0 would win with 1 + 9 = 10 if it were still there. Since the cut removes it, the
  // noise-free tie goes to the first of the two, index 1.
  EXPECT_EQ(sampleFrameToken(logits, t, preferFirst, 1, false).item<int32_t>(), 1);
  EXPECT_EQ(sampleFrameToken(logits, t, preferFirst, 0, false).item<int32_t>(), 0);  // no cut
  EXPECT_EQ(sampleFrameToken(logits, t, preferFirst, 4, false).item<int32_t>(), 0);  // topK ≥ V: no cut
}

// ---- codec decoder

TEST(CodecDecoder, IsCausalAndGives1920SamplesPerFrame) {
  tensor::random::KeyScope scope(uint64_t(6));
  SpeechTokenizerDecoder decoder(tiny::decoder());
  const Array codes = tensor::random::randint(0, 2048, {1, 17, 12}, tensor::int32, tensor::random::key(31));
  const Array all = decoder(codes);
  ASSERT_EQ(all.shape(), (tensor::Shape{1, 12 * 1920, 1}));
  // Decoding 7 of the 12 frames alone must give the same first 7 · 1920 = 13440 samples, which
  // fails if any layer looks ahead.
  const Array first = decoder(tensor::sliceAxis(codes, 2, 0, 7));
  EXPECT_LT(maxDiff(first, tensor::sliceAxis(all, 1, 0, 7 * 1920)), 1e-4f);
  EXPECT_LE(tensor::max(tensor::abs(all)).item<float>(), 1.0f);
  // The codebook rows past the decoder's sixteen play no part.
  EXPECT_LT(maxDiff(decoder(tensor::sliceAxis(codes, 1, 0, 16)), all), 1e-6f);
}

TEST(CodecDecoder, ChunkedDecodingKeepsEveryFrameOnce) {
  tensor::random::KeyScope scope(uint64_t(7));
  SpeechTokenizerDecoder decoder(tiny::decoder());
  for (int64_t frames : {36, 60}) {
    const Array codes = tensor::random::randint(0, 2048, {1, 16, frames}, tensor::int32, tensor::random::key(frames));
    const Array chunked = decoder.chunkedDecode(codes, 25, 10);
    // The length shows whether context frames leak into the output or frames go missing at a seam:
    // 36 frames must give 69120 samples and 60 must give 115200.
    EXPECT_EQ(chunked.shape(1), frames * 1920) << frames;
    if (frames != 36) continue;
    // The first 25 frames are decoded with all their history, so they match a single pass; so do
    // 35 frames, which fit in one window.
    EXPECT_LT(maxDiff(tensor::sliceAxis(chunked, 1, 0, 25 * 1920), tensor::sliceAxis(decoder(codes), 1, 0, 25 * 1920)),
              1e-4f);
    const Array first35 = tensor::sliceAxis(codes, 2, 0, 35);
    EXPECT_LT(maxDiff(decoder.chunkedDecode(first35, 25, 10), decoder(first35)), 1e-6f);
  }
  decoder.warmUp();  // without compilation: nothing happens
  EXPECT_FALSE(decoder.compiledDecoder);
  decoder.setupCompilation();
  const Array codes = tensor::zeros({1, 16, 5}, tensor::int32);
  EXPECT_LT(maxDiff(decoder.executeDecoder(codes), decoder(codes)), 1e-6f);
}

TEST(CodecDecoder, LayersPadOnTheLeftTrimOnTheRightAndSnakeIsItsFormula) {
  tensor::random::KeyScope scope(uint64_t(8));
  CausalConv1d conv(3, 2, 7, 1, 9);
  // The left padding is (7 − 1) · 9 = 54, the whole reach of the dilated kernel at stride 1. That
  // keeps the length at 80 steps.
  EXPECT_EQ(conv.padAmount, 54);
  const Array x = randomInput({1, 80, 3}, 41);
  const Array y = conv(x);
  ASSERT_EQ(y.shape(), (tensor::Shape{1, 80, 2}));
  // Changing input step 70 leaves every output before it alone.
  const Array changed =
      tensor::concatenate({tensor::sliceAxis(x, 1, 0, 70), tensor::sliceAxis(x, 1, 70, 80) + Array(1.0f)}, 1);
  EXPECT_LT(maxDiff(tensor::sliceAxis(conv(changed), 1, 0, 70), tensor::sliceAxis(y, 1, 0, 70)), 1e-6f);
  // Output step t is the dilated dot product over steps t − 54 … t.
  float direct = conv.conv->bias.toVector<float>()[0];
  const auto w = conv.conv->weight.toVector<float>();  // [2, 7, 3]
  const auto in = x.toVector<float>();
  // Step 60 lies past the padding of 54, so the kernel reads the real steps 6, 15, … 60 and the
  // sum needs no case for zeros.
  const int64_t t = 60;
  for (int k = 0; k < 7; ++k)
    for (int ci = 0; ci < 3; ++ci) direct += w[size_t(k * 3 + ci)] * in[size_t((t - 54 + 9 * k) * 3 + ci)];
  // Output channels are interleaved, two per step, so t · 2 picks channel 0. This matches the bias
  // and the first 21 weights used for the direct sum.
  EXPECT_NEAR(y.toVector<float>()[size_t(t * 2)], direct, 1e-4f);

  CausalTransposeConv1d up(3, 2, 16, 8);
  // Ten steps at stride 8 with a kernel of 16 give 9 · 8 + 16 = 88 samples. Trimming the surplus
  // of 8 leaves 80, eight per input step.
  EXPECT_EQ(up(randomInput({1, 10, 3}, 42)).shape(1), 80);

  SnakeBeta snake(3);
  const Array s = randomInput({1, 4, 3}, 43);
  // The plain formula x + sin(x)² holds here because a new layer's exponents are zero, and e^0 = 1
  // for both frequency and scale.
  EXPECT_LT(maxDiff(snake(s), s + tensor::square(tensor::sin(s))), 1e-6f);
  // Far from zero, with frequencies and scales of their own per channel: x + e^−β·sin(e^α·x)², the
  // sine taken in double of the float product.
  const std::vector<float> alpha{0.0f, 0.7f, -1.2f}, beta{0.0f, 0.3f, -0.5f};
  snake.alpha = Array::fromVector(alpha, {1, 1, 3});
  snake.beta = Array::fromVector(beta, {1, 1, 3});
  const auto a = tensor::exp(Array::fromVector(alpha, {3})).toVector<float>();
  const auto inv = tensor::exp(tensor::negative(Array::fromVector(beta, {3}))).toVector<float>();
  std::vector<float> sweep;
  // The sweep runs from −60 to about 60, and the small i % 7 term keeps the points off an even
  // grid. Its 3000 values fill 1000 steps of three channels.
  for (int i = 0; i < 3000; ++i) sweep.push_back(-60.0f + 0.04f * float(i) + 0.0013f * float(i % 7));
  for (const auto dtype : {tensor::float32, tensor::bfloat16}) {
    const Array in = tensor::astype(Array::fromVector(sweep, {1, 1000, 3}), dtype);
    const auto got = tensor::astype(snake(in), tensor::float32).toVector<float>();
    // The input is read back after the cast, so the expected value starts from the rounded number
    // the layer received and not from the original sweep.
    const auto x = tensor::astype(in, tensor::float32).toVector<float>();
    for (size_t i = 0; i < x.size(); ++i) {
      const size_t c = i % 3;
      const float z = a[c] * x[i];
      const double want = double(x[i]) + double(inv[c]) * std::pow(std::sin(double(z)), 2);
      // Rounding to bfloat16, with its 8 significant bits, can move a result by up to 2^−8 of its
      // size. Near 40 the spacing is 0.25, so the error is at most 0.125 and the allowance is
      // about 0.156.
      const double step = dtype == tensor::bfloat16 ? std::fabs(want) * 0x1p-8 : 0.0;
      ASSERT_NEAR(got[i], want, 2e-6 + 1e-7 * std::fabs(x[i]) + step) << "x " << x[i] << " channel " << c;
    }
  }

  // The codec transformer's first frame does not depend on the second.
  DecoderTransformer transformer(tiny::decoder());
  const Array frames = randomInput({1, 2, 16}, 44);
  const Array other = tensor::concatenate({tensor::sliceAxis(frames, 1, 0, 1), randomInput({1, 1, 16}, 45)}, 1);
  EXPECT_LT(maxDiff(tensor::sliceAxis(transformer(frames), 1, 0, 1), tensor::sliceAxis(transformer(other), 1, 0, 1)),
            1e-6f);
  EXPECT_EQ(transformer(tensor::sliceAxis(frames, 1, 0, 1)).shape(), (tensor::Shape{1, 1, 16}));
}

// ---- speaker encoder and its mel front end

TEST(SpeakerEncoder, MelFramesSilenceAndBatchedEmbeddings) {
  struct Case {
    int64_t samples, frames;
  };
  // Frames come to samples / 256 rounded down, plus one: 24000 gives 93 + 1 = 94, 255 gives 1, and
  // both 256 and 300 give 2.
  for (const Case c : {Case{24000, 94}, Case{255, 1}, Case{256, 2}, Case{300, 2}}) {
    const std::vector<float> audio(size_t(c.samples), 0.0f);
    const Array mel = SpeakerMel::compute(audio, 24000);
    EXPECT_EQ(mel.shape(), (tensor::Shape{1, c.frames, 128})) << c.samples;
    EXPECT_NEAR(tensor::max(mel).item<float>(), std::log(1e-5f), 1e-4f);  // silence is the floor everywhere
  }
  EXPECT_THROW(SpeakerMel::compute({}, 24000), std::invalid_argument);
  // 16 kHz input is resampled: one second gives the 24 kHz frame count.
  EXPECT_EQ(SpeakerMel::compute(std::vector<float>(16000, 0.1f), 16000).shape(1), 94);

  // A 1 kHz tone lands in the band whose triangle covers bin 1000 Hz / 23.4375 Hz.
  std::vector<float> tone(4096);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(std::sin(2 * M_PI * 1000.0 * double(i) / 24000.0));
  const Array melTone = tensor::take(SpeakerMel::compute(tone, 24000), 0, 0);
  // Frame 8 is the middle one of 4096 / 256 + 1 = 17, centred on sample 2048, so the edges of the
  // tone stay away from it.
  const int64_t band = int64_t(tensor::argmax(tensor::take(melTone, 8, 0)).item<uint32_t>());
  const auto fb = SpeakerMel::filterbank();
  // 1000 / 23.4375 is about 42.7, so the tone falls between bins 42 and 43. The filterbank is laid
  // out by bin and then band, and the loudest band must have weight in at least one of the bins 42
  // to 44.
  EXPECT_GT(fb[size_t(43 * 128 + band)] + fb[size_t(42 * 128 + band)] + fb[size_t(44 * 128 + band)], 0.0f);

  tensor::random::KeyScope scope(uint64_t(9));
  SpeakerEncoder encoder(24);
  const Array mel = randomInput({1, 20, 128}, 51);
  const Array two = encoder(tensor::concatenate({mel, mel}, 0));
  ASSERT_EQ(two.shape(), (tensor::Shape{2, 24}));
  EXPECT_LT(maxDiff(tensor::sliceAxis(two, 0, 0, 1), tensor::sliceAxis(two, 0, 1, 2)), 1e-5f);
}

// ---- codec encoder

TEST(CodecEncoder, FrameCountsAndCausality) {
  tensor::random::KeyScope scope(uint64_t(10));
  SpeechTokenizerEncoder encoder(tiny::encoder());
  // The codebook entries get random values so that the codes can depend on the audio. An entry is
  // its sum divided by its usage, so a usage of one leaves the random values as they are.
  for (auto* rvq : {encoder.quantizer->semanticRVQ.get(), encoder.quantizer->acousticRVQ.get()})
    for (auto& cb : rvq->codebooks) {
      cb->embedSum = tensor::random::normal(cb->embedSum.shape());
      cb->clusterUsage = tensor::ones(cb->clusterUsage.shape());
    }
  struct Case {
    int64_t samples, frames;
  };
  // The count is samples / 1920 rounded up: 24000 gives 12.5 and so 13, 1921 gives 2, and 72000
  // gives 37.5 and so 38.
  for (const Case c : {Case{24000, 13}, Case{1920, 1}, Case{1921, 2}, Case{72000, 38}})
    EXPECT_EQ(encoder.encode(std::vector<float>(size_t(c.samples), 0.01f)).shape(), (tensor::Shape{1, 16, c.frames}))
        << c.samples;
  std::vector<float> audio(3840);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = float(std::sin(double(i) * 0.05));
  const auto shortCodes = encoder.encode(audio).toVector<uint32_t>();
  std::vector<float> longer = audio;
  for (int i = 0; i < 1920; ++i) longer.push_back(float(std::cos(double(i) * 0.3)));
  const Array longCodes = encoder.encode(longer);
  // The first clip is exactly two frames long, so no partial frame blurs the comparison. The third
  // frame, added with a different signal, must leave the codes of the first two unchanged in all
  // 16 rows.
  EXPECT_EQ(tensor::sliceAxis(longCodes, 2, 0, 2).toVector<uint32_t>(), shortCodes);

  // A stride-1 convolution keeps the length; kernel 4 stride 2 on 25 frames gives 13.
  MimiConv1d same(2, 2, 3, 1, 1, true, false);
  EXPECT_EQ(same(randomInput({1, 25, 2}, 61)).shape(1), 25);
  MimiConv1d half(2, 2, 4, 2, 1, false, true);
  EXPECT_EQ(half(randomInput({1, 25, 2}, 62)).shape(1), 13);
  // Codebooks that were never used are divided by 1e-5, not by zero.
  MimiEuclideanCodebook cb(2, 1);
  // The first entry has usage 0, so its sum is divided by the floor: 1e-5 / 1e-5 = 1. The second
  // is 4 / 2 = 2 exactly, which shows that the floor is not added to a normal usage.
  cb.embedSum = Array::fromVector<float>({1e-5f, 4}, {2, 1});
  cb.clusterUsage = Array::fromVector<float>({0, 2}, {2});
  EXPECT_EQ(cb.embedding().toVector<float>(), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace qwen3tts
