/*
 * Writes tiny decoder checkpoints to temporary folders, loads them through Qwen3ForCausalLM and
 * compares the results with values worked out separately from the same weights. A spec goes in
 * through writeAndLoad, which can also hand back the float weights that went to disk, so a test
 * can feed them to a reference computation. The tests go from hidden states, chosen indices and
 * padding to cached decoding and logits, and end with folders the loader must accept or refuse. No
 * model is kept from one test to the next. Tolerances are wider where packed weights add rounding
 * of their own.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "FluxTextEncoders/Model/Qwen3Model.h"
#include "FluxTextEncoders/Model/Qwen3ModelError.h"
#include "FluxTextEncoders/Utils/FluxDebug.h"
#include "Tensor/NN/Layers.h"
#include "tests/FluxTextEncoders/Model/DecoderChecks.h"
#include "tests/FluxTextEncoders/TestFiles.h"
#include "tests/Support/Int8Rounding.h"
#include "tests/Support/TinyDecoder.h"

namespace fluxtext {
namespace {

using tensor::Array;
using tiny::ids;

// Goes through the real loader instead of building a model in memory, so configuration parsing and
// key matching are exercised too. When floats is given it receives the weights that
// writeCheckpoint returned, which are the input for a reference; extra adds tensors to the
// checkpoint.
std::shared_ptr<Qwen3ForCausalLM> writeAndLoad(const std::string& name, const tiny::Spec& s,
                                               tiny::Weights* floats = nullptr, const tiny::Weights& extra = {}) {
  const auto folder = testfiles::freshTempDir(name);
  auto w = tiny::writeCheckpoint(folder, s, 7, extra);
  if (floats) *floats = w;
  return Qwen3ForCausalLM::load(folder.string());
}

// The 8-bit case gets five times the tolerance of the float cases, 1e-2 against 2e-3, because the
// reference works from the returned weights while the model computes with packed ones.
TEST(Qwen3ModelTest, HiddenStatesMatchADirectComputation) {
  struct Case {
    const char* name;
    tiny::Spec spec;
    float tolerance;
  };
  tiny::Spec bf16;
  tiny::Spec q8;
  q8.bits = 8;
  tiny::Spec mha;
  // Differs from the bf16 case in this one setting, so a failure here alone points at how key and
  // value heads are shared out.
  mha.kvHeads = 4;
  for (const auto& c : {Case{"bf16", bf16, 2e-3f}, Case{"8-bit", q8, 1e-2f}, Case{"no grouping", mha, 2e-3f}}) {
    SCOPED_TRACE(c.name);
    tiny::Weights w;
    auto model = writeAndLoad(std::string("states-") + c.name, c.spec, &w);
    // Proves that the packed layer types were really built. A load that ignored the bits setting
    // could still pass the numeric comparison below, since its tolerance is wider.
    if (c.spec.bits) {
      EXPECT_NE(dynamic_cast<tensor::nn::QuantizedEmbedding*>(model->model->embed_tokens.get()), nullptr);
      EXPECT_NE(dynamic_cast<tensor::nn::QuantizedLinear*>(model->model->layers[1]->mlp->downProj.get()), nullptr);
    }
    const Array input = ids({3, 17, 5, 9, 60, 1, 2, 3, 4, 5, 6, 7}, 2);
    const auto out = (*model)(input, nullptr, true);
    // A fatal failure inside a helper returns only from that helper. The macro ends this test as
    // well, before the optional hidden states are dereferenced further down.
    ASSERT_NO_FATAL_FAILURE(decodertest::expectReferenceStates(out, c.spec, w, input, c.tolerance));

    // The keys of the result are positions in the full list of states, so entry k must equal
    // hiddenStates[k] of the ordinary pass. Both paths run the same model, hence the tight 1e-5.
    const auto chosen = model->model->forwardWithHiddenStates(input, {0, 1, 2});
    ASSERT_EQ(chosen.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_TRUE(chosen.at(k).isEvaluated());
      EXPECT_LT(tiny::maxAbsDiff(chosen.at(k), (*out.hiddenStates)[k]), 1e-5f) << k;
    }
  }
}

// Three states exist for this spec, at indices 0 to 2. Asking for 3 or -1 gives an empty result
// and no error, {2, 0} comes back in ascending order as {0, 2}, and the duplicate {1, 1} yields
// one entry.
TEST(Qwen3ModelTest, ChosenIndicesOutsideTheListAreLeftOut) {
  tiny::Spec s;
  auto model = writeAndLoad("indices", s);
  const Array input = ids({1, 2, 3});
  struct Case {
    std::vector<int> asked;
    std::vector<int> got;
  };
  for (const auto& c : {Case{{}, {}}, Case{{3}, {}}, Case{{-1}, {}}, Case{{2, 0}, {0, 2}}, Case{{1, 1}, {1}}}) {
    const auto states = model->model->forwardWithHiddenStates(input, c.asked);
    std::vector<int> got;
    for (const auto& [k, a] : states) {
      got.push_back(k);
      // One row, three tokens, and the hidden width of the spec, whichever index was asked for.
      EXPECT_EQ(a.shape(), (tensor::Shape{1, 3, s.hidden}));
    }
    EXPECT_EQ(got, c.got);
  }
}

// The mask holds 1 for a real token and 0 for padding. The same three tokens are run alone and
// followed by two padded positions, and the state at index 2 must agree on the real ones.
TEST(Qwen3ModelTest, PaddedKeysDoNotChangeTheRealTokens) {
  tiny::Spec s;
  tiny::Weights w;
  auto model = writeAndLoad("padding", s, &w);
  model->model->memoryConfig = TextEncoderMemoryConfig::aggressive;
  const auto plain = model->model->forwardWithHiddenStates(ids({4, 8, 15}), {2});
  const auto padded = model->model->forwardWithHiddenStates(ids({4, 8, 15, 0, 0}), {2},
                                                            Array::fromVector<int32_t>({1, 1, 1, 0, 0}, {1, 5}));
  // Cuts positions 0 to 2 out of the five, because the unpadded run has no counterpart for
  // positions 3 and 4.
  EXPECT_LT(tiny::maxAbsDiff(tensor::sliceAxis(padded.at(2), 1, 0, 3), plain.at(2)), 1e-4f);
  // A reference with the same mask agrees at every position, padded ones included.
  const Array input = ids({4, 8, 15, 0, 0});
  const Array mask = Array::fromVector<int32_t>({1, 1, 1, 0, 0}, {1, 5});
  const auto ref =
      tiny::referenceStates(s, w, input, mask, [&](const Array& x) { return tiny::ropeHalves(x, 0, s.ropeTheta); });
  EXPECT_LT(tiny::maxAbsDiff(padded.at(2), ref[2]), 1e-2f);
  // A softmax over a row in which every score is masked to minus infinity gives NaN, so the padded
  // positions are checked for finite values too.
  EXPECT_TRUE(tensor::all(tensor::isfinite(padded.at(2))).item<bool>());
}

// Runs once with float weights and once with 8-bit ones, because a single step and a full pass
// hand differently shaped inputs to the packed products and must still agree.
TEST(Qwen3ModelTest, CachedStepsEqualOneFullPass) {
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized);
    tiny::Spec s;
    if (quantized) s.bits = 8;
    auto model = writeAndLoad(quantized ? "cache-q" : "cache", s);
    decodertest::expectCachedStepsEqualOneFullPass(*model, {5, 9, 13, 2, 40, 7}, 3, s.layers);
  }
}

// Which matrix produces the logits depends on the file as well as on the configuration: a stored
// head is used even when the configuration ties the weights, and the embedding table serves only
// when tying is on and no head is stored.
TEST(Qwen3ModelTest, LogitsComeFromTheHeadOrTheTiedTable) {
  struct Case {
    const char* name;
    bool tie;
    bool withHead;
    std::optional<int> bits;
    bool tied;
  };
  for (const auto& c : {Case{"tied", true, false, {}, true}, Case{"tied 8-bit", true, false, 8, true},
                        Case{"head despite tying", true, true, {}, false}, Case{"untied", false, true, {}, false}}) {
    SCOPED_TRACE(c.name);
    tiny::Spec s;
    s.tie = c.tie;
    s.withHead = c.withHead;
    s.bits = c.bits;
    tiny::Weights w;
    auto model = writeAndLoad(std::string("logits-") + (c.tied ? "t" : "h") + (c.bits ? "q" : ""), s, &w);
    EXPECT_EQ(model->useTiedWeights, c.tied);
    const auto out = (*model)(ids({1, 2, 3}));
    // Takes the matrix from the written weights, not from the model, so using the wrong one shows
    // up. Hidden states of shape {1, 3, hidden} times the transposed table give {1, 3, vocab}.
    const Array table = tiny::f32(w.at(c.tied ? "model.embed_tokens.weight" : "lm_head.weight"));
    const Array expected = tensor::matmul(out.lastHiddenState, tensor::transpose(table));
    EXPECT_EQ(out.logits.shape(), (tensor::Shape{1, 3, s.vocab}));
    if (c.bits) {
      // The packed table's product may round the hidden state to int8 per group of 32: within the
      // stated bound of its product with the dequantized table, beside the table's own rounding.
      const auto q = tensor::quantize(table, 32, *c.bits);
      const Array bound =
          testsupport::int8RoundingBound(out.lastHiddenState,
                                         tensor::dequantize(q.weight, q.scales, q.biases, 32, *c.bits,
                                                            tensor::QuantizationMode::Affine, tensor::float32),
                                         32);
      const Array error = tensor::abs(tensor::subtract(out.logits, expected));
      // The comparison is made element by element against each position's own bound. The added
      // 6e-2 is the allowance for the table's rounding, since the expected logits come from the
      // float table.
      EXPECT_TRUE(tensor::all(tensor::lessEqual(error, tensor::add(bound, 6e-2f))).item<bool>());
    } else {
      EXPECT_LT(tiny::maxAbsDiff(out.logits, expected), 2e-2f);
    }
  }
}

TEST(Qwen3ModelTest, LoadingRulesAndErrors) {
  const auto folder = testfiles::freshTempDir("no-weights");
  // The temporary stream closes at the end of the statement, so the configuration is completely on
  // disk before load reads it.
  std::ofstream(folder / "config.json") << tiny::configJson(tiny::Spec{}).dump();
  decodertest::expectRefused<FluxEncoderError>(
      [&] { Qwen3ForCausalLM::load(folder.string()); }, FluxEncoderError::Kind::qwen3NoWeightsFound,
      "No safetensors files found in Qwen3 model directory", "loaded without weights");
  EXPECT_ANY_THROW(Qwen3ForCausalLM::load((folder / "absent").string()));

  // An extra tensor (a rotary buffer) is ignored after the warning.
  tiny::Spec s;
  const auto extra = tiny::Weights{{"model.layers.0.self_attn.rotary_emb.inv_freq", tensor::ones({4})}};
  EXPECT_NO_THROW(writeAndLoad("extra-key", s, nullptr, extra));

  // A quantization object without bits leaves the model unquantized.
  const auto half = testfiles::freshTempDir("half-quantization");
  tiny::writeCheckpoint(half, s);
  auto config = tiny::configJson(s);
  config["quantization"] = {{"group_size", 64}};
  // Replaces the configuration that writeCheckpoint left here; the weights beside it stay float.
  std::ofstream(half / "config.json") << config.dump();
  auto model = Qwen3ForCausalLM::load(half.string());
  EXPECT_EQ(dynamic_cast<tensor::nn::QuantizedLinear*>(model->model->layers[0]->mlp->upProj.get()), nullptr);

  // A record no packed layer can hold is refused, naming the file, before any layer is laid out.
  for (const auto& [groupSize, bits] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 8}, {64, 0}, {-64, 4}, {48, 4}, {64, 7}, {4294967360, 8}}) {
    SCOPED_TRACE(std::to_string(groupSize) + "/" + std::to_string(bits));
    // Only the configuration changes between rounds. The last group size is 2^32 + 64: cut down to
    // 32 bits it would read as 64, so it has to be checked at full width.
    config["quantization"] = {{"group_size", groupSize}, {"bits", bits}};
    std::ofstream(half / "config.json") << config.dump();
    try {
      Qwen3ForCausalLM::load(half.string());
      // This records a failure without leaving the loop, so the remaining pairs are still tried.
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("quantization record of \"" + (half / "config.json").string()),
                std::string::npos)
          << e.what();
    }
  }

  // Untied without a head: refused, naming the head, instead of logits from its start values.
  tiny::Spec untied;
  // The default spec stores no head, so turning tying off leaves nothing that could fill
  // lm_head.weight.
  untied.tie = false;
  decodertest::expectRefused<FluxEncoderError>(
      [&] { writeAndLoad("untied-no-head", untied); }, FluxEncoderError::Kind::qwen3LoadError,
      "Failed to load Qwen3 model: no tensor filled \"lm_head.weight\"", "loaded without a head");
}

}  // namespace
}  // namespace fluxtext
