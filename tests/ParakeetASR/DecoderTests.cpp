// Greedy TDT decoding driven by scripted prediction and joint networks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "AudioCommon/CoreML/MLModel.h"
#include "ParakeetASR/Networks/ParakeetNetworks.h"
#include "ParakeetASR/TDTGreedyDecoder.h"
#include "Tensor/Ops.h"

namespace fs = std::filesystem;
using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayDataType;
using tensor::Array;

namespace {

// kBlank equals kVocab, so the blank sits just past the word ids 0-7 and every token logit vector
// has kVocab + 1 = 9 entries.
constexpr int64_t kVocab = 8, kBlank = 8, kWidth = 4;

// The joint answers from the frame it is shown (the first value of its encoder frame) and the
// number of prediction runs so far (the first value of the prediction output).
struct JointAnswer {
  std::vector<float> tokens;     // kVocab + 1 logits
  std::vector<float> durations;  // 5 logits
};
// The registry builds the networks, so a test steers and watches them only through these three
// globals. Each test must assign script before it decodes, since SetUp clears the two logs but
// leaves the script of the test before.
std::function<JointAnswer(int frame, int runs)> script;
std::vector<int> framesSeen;
std::vector<int> tokensFed;

class ScriptedPrediction : public audio::ml::CompiledNetwork {
 public:
  // h comes back one higher than it went in, which turns the state into a run counter: from a zero
  // state the output reads 1 after the start symbol and 2 after the first token fed back. c passes
  // through unchanged.
  std::map<std::string, Array> predict(const std::map<std::string, Array>& in) const override {
    tokensFed.push_back(in.at("token").item<int32_t>());
    Array h = tensor::astype(in.at("h"), tensor::float32) + 1.0f;
    return {{"decoder_output", tensor::reshape(h, {1, 1, 2})}, {"h_out", h}, {"c_out", in.at("c")}};
  }
};

class ScriptedJoint : public audio::ml::CompiledNetwork {
 public:
  std::map<std::string, Array> predict(const std::map<std::string, Array>& in) const override {
    // decode() stores the frame index as a half-precision float. Small integers are exact there,
    // and lround turns the value back into an index.
    const int frame = static_cast<int>(std::lround(in.at("encoder_output").toVector<float>()[0]));
    const int runs = static_cast<int>(std::lround(in.at("decoder_output").toVector<float>()[0]));
    framesSeen.push_back(frame);
    JointAnswer a = script(frame, runs);
    return {{"token_logits", Array::fromVector(a.tokens, {1, 1, kVocab + 1})},
            {"duration_logits", Array::fromVector(a.durations, {1, 1, 5})}};
  }
};

// The chosen token gets logit 4, the chosen duration logit 3 and the rest 0, so answer(2, 2) makes
// token 2 win with duration index 2. The masking test repeats the 4 in its hand-computed sum.
JointAnswer answer(int token, int durationIndex) {
  JointAnswer a{std::vector<float>(kVocab + 1, 0.0f), std::vector<float>(5, 0.0f)};
  a.tokens[static_cast<size_t>(token)] = 4.0f;
  a.durations[static_cast<size_t>(durationIndex)] = 3.0f;
  return a;
}

class TDTDecoding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The names registered here must match the "kind" entries written into the two model folders
    // below, and must be known before decode() loads those folders.
    audio::ml::NetworkRegistry::add("test-scripted-prediction", [](const audio::ml::NetworkContext&) {
      return std::unique_ptr<audio::ml::CompiledNetwork>(new ScriptedPrediction());
    });
    audio::ml::NetworkRegistry::add("test-scripted-joint", [](const audio::ml::NetworkContext&) {
      return std::unique_ptr<audio::ml::CompiledNetwork>(new ScriptedJoint());
    });
    // The process id in the name keeps test processes that run at the same time out of each
    // other's folder, which TearDownTestSuite deletes.
    folder_ = fs::temp_directory_path() / ("parakeet-tdt-" + std::to_string(::getpid()));
    // The 2 and 1 are the hidden width and layer count. They must agree with decoderHidden and
    // decoderLayers in decode() and with the {1, 1, 2} reshape in the scripted prediction.
    audio::ml::writeModelFolder(folder_ / "decoder.mlmodelc", {{"kind", "test-scripted-prediction"}},
                                parakeet::predictionDescription({kVocab, 2, 1}), {});
    audio::ml::writeModelFolder(folder_ / "joint.mlmodelc", {{"kind", "test-scripted-joint"}},
                                parakeet::jointDescription({kWidth, 2, 3, kVocab, 5, "relu"}), {});
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }
  void SetUp() override {
    // The tests compare both logs as whole lists, so entries left from an earlier test in the same
    // process would make them fail.
    framesSeen.clear();
    tokensFed.clear();
  }

  // Builds a new decoder on each call, so no decoder state passes from one test to the next. Ids
  // in masked are the ones the decoder must not choose.
  parakeet::TDTDecodeResult decode(int64_t frames, std::set<int64_t> masked = {}) {
    parakeet::ParakeetConfig config;
    config.encoderHidden = kWidth;
    config.decoderHidden = 2;
    config.decoderLayers = 1;
    config.vocabSize = kVocab;
    config.blankTokenId = kBlank;
    // Ids 0-5 are words, 6 is a language tag, 7 has no piece.
    static const parakeet::ParakeetVocabulary vocabulary({{0,
                                                           "\xE2\x96\x81"
                                                           "a"},
                                                          {1, "b"},
                                                          {2, "c"},
                                                          {3, "d"},
                                                          {4, "e"},
                                                          {5, "f"},
                                                          {6, "<|en|>"}});
    audio::ml::MLModelConfiguration c;
    parakeet::TDTGreedyDecoder decoder(config, audio::ml::MLModel::load(folder_ / "decoder.mlmodelc", c),
                                       audio::ml::MLModel::load(folder_ / "joint.mlmodelc", c), vocabulary,
                                       std::move(masked));
    // The array keeps at least one frame even for frames = 0, so the separate length argument
    // alone tells the decoder that there is nothing to decode.
    auto encoded = MLMultiArray::make({1, std::max<int64_t>(frames, 1), kWidth}, MLMultiArrayDataType::float16);
    // Only the first of the kWidth values of a frame is written, because the scripted joint reads
    // no other. Frame 3 is marked at element 12.
    for (int64_t t = 0; t < frames; ++t)
      encoded->data<tensor::float16_t>()[t * kWidth] = static_cast<tensor::float16_t>(t);
    return decoder.decode(*encoded, frames);
  }
  static inline fs::path folder_;
};

}  // namespace

TEST_F(TDTDecoding, BlankWithDurationZeroMovesOneFrame) {
  // A blank with duration 0 would hold the decoder on frame 0 for good, so the decoder has to step
  // on by one frame itself. The joint then sees each of the four frames exactly once.
  script = [](int, int) { return answer(kBlank, 0); };
  auto r = decode(4);
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_EQ(r.confidence, 0.0f);
  EXPECT_EQ(framesSeen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(tokensFed, (std::vector<int>{kBlank}));  // only the start symbol
}

TEST_F(TDTDecoding, TenSymbolsPerFrameAtMostThenOneFrameOn) {
  // A token with duration 0 does not move the frame either, so only the symbol cap ends a frame:
  // 10 tokens on frame 0, then 10 on frame 1, gives 20.
  script = [](int, int) { return answer(3, 0); };
  auto r = decode(2);
  ASSERT_EQ(r.tokens.size(), 20u);
  EXPECT_EQ(std::count(r.tokenFrames.begin(), r.tokenFrames.end(), 0), 10);
  EXPECT_EQ(std::count(r.tokenFrames.begin(), r.tokenFrames.end(), 1), 10);
  // The forced step after the tenth symbol is not written into the durations, which stay 0 as the
  // network gave them.
  EXPECT_EQ(r.tokenDurations, std::vector<int64_t>(20, 0));
}

TEST_F(TDTDecoding, DurationsSkipFramesAndEndPastTheLength) {
  // Frame 0: token 2 for two frames; frame 2: token 4 for four frames, past the end of 5 frames.
  script = [](int frame, int) { return frame == 0 ? answer(2, 2) : answer(4, 4); };
  auto r = decode(5);
  // 0 + 2 = 2 and 2 + 4 = 6, which is past 5, so the joint runs just twice. The last duration is
  // still recorded as 4, not cut to the three frames that remain.
  EXPECT_EQ(framesSeen, (std::vector<int>{0, 2}));
  EXPECT_EQ(r.tokens, (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(r.tokenFrames, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(r.tokenDurations, (std::vector<int64_t>{2, 4}));
}

TEST_F(TDTDecoding, MaskedIdsAreNeverChosenButCountInTheNormalisation) {
  script = [](int, int runs) {
    if (runs > 1) return answer(kBlank, 1);
    JointAnswer a = answer(5, 1);
    a.tokens[6] = 9.0f;  // the masked language tag scores highest
    return a;
  };
  auto r = decode(1, {6});
  ASSERT_EQ(r.tokens, (std::vector<int64_t>{5}));
  // The softmax sum takes in all nine logits, masked one included: e^9 + e^4 + 7 is about 8164.7,
  // so token 5 gets 4 - 9.0076 = -5.0076. Leaving id 6 out of the sum would give about -0.12.
  double sum = 0;
  for (int i = 0; i <= kVocab; ++i) sum += std::exp(i == 6 ? 9.0 : i == 5 ? 4.0 : 0.0);
  EXPECT_NEAR(r.tokenLogProbs[0], 4.0 - std::log(sum), 1e-4);
  // With a single recorded token the confidence is that token's own probability, here about
  // 0.0067.
  EXPECT_NEAR(r.confidence, std::exp(r.tokenLogProbs[0]), 1e-6);
}

TEST_F(TDTDecoding, SpecialAndUnknownIdsAdvanceTheStateWithoutBeingRecorded) {
  // Runs 1, 2, 3 emit the language tag, the id without a piece, then a word; then blanks.
  script = [](int, int runs) {
    // The script moves on only when runs rises, that is when the decoder feeds the emitted id
    // back. Duration 0 keeps the first two ids and the word on frame 0.
    if (runs == 1) return answer(6, 0);
    if (runs == 2) return answer(7, 0);
    if (runs == 3) return answer(1, 1);
    return answer(kBlank, 1);
  };
  auto r = decode(2);
  EXPECT_EQ(r.tokens, (std::vector<int64_t>{1}));
  // Ids 6 and 7 are fed to the prediction network although neither appears in r.tokens.
  EXPECT_EQ(tokensFed, (std::vector<int>{kBlank, 6, 7, 1}));
}

TEST_F(TDTDecoding, EqualDurationLogitsChooseTheLowestIndex) {
  script = [](int frame, int) {
    JointAnswer a = answer(frame == 0 ? 0 : kBlank, 1);
    // Indices 2, 3 and 4 tie, and this line replaces the durations set by answer(). Taking the
    // first maximum gives steps of two, for the blank as well: frames 0, 2, 4, then 6 ends the
    // run.
    a.durations = {0.0f, 0.0f, 2.0f, 2.0f, 2.0f};
    return a;
  };
  auto r = decode(6);
  EXPECT_EQ(r.tokenDurations, (std::vector<int64_t>{2}));
  EXPECT_EQ(framesSeen, (std::vector<int>{0, 2, 4}));
}

TEST_F(TDTDecoding, NoFramesRunsOnlyTheSetUp) {
  script = [](int, int) { return answer(1, 1); };
  auto r = decode(0);
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_TRUE(framesSeen.empty());
  // The start symbol is fed before the frame loop, so it shows up even when the joint does not run
  // at all.
  EXPECT_EQ(tokensFed, (std::vector<int>{kBlank}));
}
