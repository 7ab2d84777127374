// Greedy decoding, the prompt and language detection of the Whisper runtime, driven by a scripted
// decoder; and the configuration and tokenizer files it reads.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/CoreML/MLModel.h"
#include "Tensor/Ops.h"
#include "WhisperASR/Networks/WhisperNetworks.h"
#include "WhisperASR/WhisperCoreMLRuntime.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/ThrownError.h"
#include "tests/WhisperASR/TinyWhisper.h"

namespace fs = std::filesystem;
using tensor::Array;
using whisper::WhisperCoreMLRuntime;

namespace {

// The scripted decoder answers logits from (position, token); its cache updates hold 100 + the
// position in every row, so cache writes can be checked.
std::function<std::vector<float>(int position, int token)> script;
struct Step {
  int position, token;
  std::vector<float> updateMask, paddingMask;
};
std::vector<Step> steps;

class ScriptedDecoder : public audio::ml::CompiledNetwork {
 public:
  explicit ScriptedDecoder(int64_t rows) : rows_(rows) {}
  std::map<std::string, Array> predict(const std::map<std::string, Array>& in) const override {
    const int position = in.at("cache_length").item<int32_t>(), token = in.at("input_ids").item<int32_t>();
    steps.push_back({position, token, in.at("kv_cache_update_mask").toVector<float>(),
                     in.at("decoder_key_padding_mask").toVector<float>()});
    const Array update = tensor::full({1, rows_, 1, 1}, 100.0 + position, tensor::float32);
    return {{"logits", Array::fromVector(script(position, token), {1, 1, testwhisper::kVocab})},
            {"key_cache_updates", update},
            {"value_cache_updates", update}};
  }

 private:
  int64_t rows_;
};

std::vector<float> favour(std::initializer_list<std::pair<int, float>> ids) {
  std::vector<float> logits(testwhisper::kVocab, 0.0f);
  for (auto [id, v] : ids) logits[static_cast<size_t>(id)] = v;
  return logits;
}

// A runtime over the tiny model's mel and encoder with the scripted decoder of `cache` positions.
class WhisperDecoding : public ::testing::Test {
 protected:
  void build(int64_t cache) {
    audio::ml::NetworkRegistry::add("test-scripted-whisper-decoder", [](const audio::ml::NetworkContext& c) {
      return std::unique_ptr<audio::ml::CompiledNetwork>(new ScriptedDecoder(c.network.at("rows").get<int64_t>()));
    });
    if (!fs::exists(model_ / "AudioEncoder.mlmodelc")) testwhisper::writeConvertedModel(model_);
    whisper::WhisperSizes s;
    s.decoderLayers = 2;  // the tiny encoder's cross keys and values
    s.dModel = 64;
    s.decoderHeads = 4;
    s.vocabSize = testwhisper::kVocab;
    s.cacheLength = cache;
    fs::remove_all(model_ / "TextDecoder.mlmodelc");
    audio::ml::writeModelFolder(model_ / "TextDecoder.mlmodelc",
                                {{"kind", "test-scripted-whisper-decoder"}, {"rows", 128}},
                                whisper::decoderDescription(s), {});
    runtime_ = std::make_unique<WhisperCoreMLRuntime>(model_);
    steps.clear();
  }
  WhisperCoreMLRuntime::Decoded decode(int64_t language = testwhisper::kEnglish) {
    auto embeds = audio::ml::MLMultiArray::make({1, 4, 1500, 64}, audio::ml::MLMultiArrayDataType::float16);
    auto state = runtime_->makeDecoderState(language, embeds);
    steps.clear();
    return runtime_->decodeGreedy(embeds, state);
  }
  std::string text(const std::vector<int64_t>& tokens) const { return runtime_->tokenizer().decode(tokens); }
  static inline fs::path model_ = fs::temp_directory_path() / ("whisper-decoding-" + std::to_string(::getpid()));
  static void TearDownTestSuite() { fs::remove_all(model_); }
  std::unique_ptr<WhisperCoreMLRuntime> runtime_;
};

}  // namespace

TEST_F(WhisperDecoding, ThePromptFillsThreePositionsAndTheMasksOpenTheFourth) {
  build(8);
  EXPECT_EQ(runtime_->cacheLength(), 8);
  EXPECT_EQ(runtime_->cacheDim(), 128);
  EXPECT_EQ(runtime_->vocabSize(), testwhisper::kVocab);
  script = [](int, int) { return favour({{testwhisper::kEnd, 5}}); };
  auto embeds = audio::ml::MLMultiArray::make({1, 4, 1500, 64}, audio::ml::MLMultiArrayDataType::float16);
  auto state = runtime_->makeDecoderState(testwhisper::kGerman, embeds);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1].token, testwhisper::kGerman);
  EXPECT_EQ(steps[2].token, testwhisper::kTranscribe);
  EXPECT_EQ(steps[2].updateMask, (std::vector<float>{0, 0, 1, 0, 0, 0, 0, 0}));
  for (int p = 0; p < 3; ++p) EXPECT_EQ(state.keyCache->floatAt(127 * 8 + p), 100.0f + static_cast<float>(p));
  EXPECT_EQ(state.keyCache->floatAt(3), 0.0f);
  EXPECT_EQ(state.kvCacheUpdateMask->floatAt(3), 1.0f);
  EXPECT_EQ(state.decoderKeyPaddingMask->floatAt(3), 0.0f);
  EXPECT_EQ(state.decoderKeyPaddingMask->floatAt(4), -10000.0f);
}

TEST_F(WhisperDecoding, StopsAtTheEndTokenAfterTheFirstStep) {
  build(16);
  // The end token cannot come first (it is in the begin-suppress set): the next best does.
  script = [](int position, int) {
    return position == 3 ? favour({{testwhisper::kEnd, 9}, {4, 5}}) : favour({{testwhisper::kEnd, 9}});
  };
  auto r = decode();
  EXPECT_EQ(r.tokens, (std::vector<int64_t>{4}));
  EXPECT_FALSE(r.cacheFull);
  EXPECT_EQ(steps.front().token, testwhisper::kNoTimestamps);
  EXPECT_EQ(steps.back().paddingMask[5], -10000.0f);  // the second step sees positions 0 to 4
  EXPECT_EQ(steps.back().paddingMask[4], 0.0f);
}

TEST_F(WhisperDecoding, SuppressedAndSpecialIdsAreNeverChosen) {
  build(16);
  // Id 0 is begin-suppressed, ids 51 and up are special; "suppress_tokens" has no effect.
  script = [](int position, int) {
    if (position == 3) return favour({{0, 9}, {53, 9}, {1, 7}, {3, 5}});
    if (position == 4) return favour({{0, 9}, {53, 9}});
    return favour({{testwhisper::kEnd, 1}});
  };
  EXPECT_EQ(decode().tokens, (std::vector<int64_t>{1, 0}));
}

TEST_F(WhisperDecoding, ThreeEqualWordsStopBeforeTheThird) {
  build(32);
  struct Case {
    std::vector<int> tokens;  // answered in turn, then the end token
    std::string text;
  } cases[] = {
      {{18, 18, 18, 18}, " s s"},              // " s" three times: the stop drops the third
      {{18, 1, 18, 18, 18}, " sb s s"},        // "sb" is another word
      {{18, 19, 18, 19, 18, 19}, " st st s"},  // a word of two tokens stops at the token completing its third copy
  };
  for (const auto& c : cases) {
    script = [&](int position, int) {
      const size_t i = static_cast<size_t>(position - 3);
      return i < c.tokens.size() ? favour({{c.tokens[i], 5}}) : favour({{testwhisper::kEnd, 5}});
    };
    const auto r = decode();
    EXPECT_EQ(text(r.tokens), c.text);
  }
}

TEST_F(WhisperDecoding, AFullCacheStopsDecodingAndTheRuntimeCarriesOn) {
  build(5);  // positions 0-2 prompt, 3 the no-timestamps token: one token fits
  script = [](int, int token) { return favour({{token == 7 ? 9 : 7, 5}}); };
  auto r = decode();
  EXPECT_EQ(r.tokens, (std::vector<int64_t>{7}));
  EXPECT_TRUE(r.cacheFull);
  build(4);
  EXPECT_TRUE(decode().tokens.empty());
  EXPECT_TRUE(steps.empty());
  // Through the whole chunk: a cache of 12 decodes 8 tokens in the first round; later rounds carry
  // the last 4 over and add 4 each, so a long answer is not cut at the cache.
  build(12);
  script = [](int, int token) {
    static const int next[] = {3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35, 37};
    for (size_t i = 0; i + 1 < std::size(next); ++i)
      if (token == next[i]) return favour({{next[i + 1], 5}});
    return token == testwhisper::kNoTimestamps ? favour({{3, 5}}) : favour({{testwhisper::kEnd, 5}});
  };
  const auto t = runtime_->transcribe(std::vector<float>(16000, 0.0f), std::string("en"));
  EXPECT_EQ(t.text, "dfhjlnprtvxzbedefehejele");
  EXPECT_EQ(t.language, "en");
}

TEST_F(WhisperDecoding, LanguageDetectionTakesTheBestLanguageToken) {
  build(16);
  auto embeds = audio::ml::MLMultiArray::make({1, 4, 1500, 64}, audio::ml::MLMultiArrayDataType::float16);
  script = [](int, int) { return favour({{5, 9}, {testwhisper::kGerman, 3}}); };
  EXPECT_EQ(runtime_->detectLanguageToken(embeds), testwhisper::kGerman);
  script = [](int, int) {
    auto l = favour({{5, 9}});
    l[testwhisper::kEnglish] = l[testwhisper::kGerman] = -std::numeric_limits<float>::infinity();
    return l;
  };
  EXPECT_EQ(runtime_->detectLanguageToken(embeds), testwhisper::kEnglish);  // none qualifies
  // Without a hint the first chunk detects, later chunks reuse it; an unknown hint detects anew.
  script = [](int position, int token) {
    if (position == 0 && token == testwhisper::kStart) return favour({{testwhisper::kGerman, 3}});
    return favour({{testwhisper::kEnd, 5}});
  };
  steps.clear();
  const auto t = runtime_->transcribe(std::vector<float>(480001, 0.0f), std::nullopt);
  EXPECT_EQ(t.language, "de");
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                          [](const Step& s) { return s.position == 0 && s.token == testwhisper::kStart; }),
            1 + 2);  // one detection, two prompts
  EXPECT_EQ(runtime_->transcribe({}, std::string("en")).language, "en");
  EXPECT_FALSE(runtime_->transcribe({}, std::nullopt).language);
}

TEST(WhisperFiles, GenerationConfigurationDefaultsAndRefusals) {
  fixtures::TempDir dir;
  const auto load = [&](const nlohmann::json& j) {
    std::ofstream(dir / "generation_config.json") << j.dump();
    return whisper::WhisperGenerationConfig::load(dir.path());
  };
  const nlohmann::json tables = {{"lang_to_id", {{"<|EN|>", 50259}, {"de", 50261}}},
                                 {"task_to_id", {{"translate", 50358}}}};
  auto c = load(tables);
  EXPECT_EQ(c.startOfTranscriptToken, 50258);
  EXPECT_EQ(c.endToken, 50257);
  EXPECT_EQ(c.noTimestampsToken, 50364);
  EXPECT_EQ(c.transcribeToken, 50360);
  EXPECT_EQ(c.beginSuppressTokens, (std::set<int64_t>{220, 50257}));
  EXPECT_EQ(c.englishToken, 50259);
  EXPECT_EQ(c.languageToken(" EN-us "), 50259);
  EXPECT_EQ(c.languageToken("de"), 50261);
  EXPECT_FALSE(c.languageToken("english"));
  EXPECT_EQ(c.languageCodesByToken.at(50261), "de");
  nlohmann::json eos = tables;
  eos["eos_token_id"] = 50000;
  eos["suppress_tokens"] = {1, 2};
  eos["decoder_start_token_id"] = nullptr;
  c = load(eos);
  EXPECT_EQ(c.specialTokenBegin, 50000);
  EXPECT_EQ(c.beginSuppressTokens, (std::set<int64_t>{220, 50000}));
  EXPECT_TRUE(c.suppressTokens.empty());
  EXPECT_EQ(c.startOfTranscriptToken, 50258);

  nlohmann::json noTasks = tables;
  noTasks.erase("task_to_id");
  nlohmann::json wrongType = tables;
  wrongType["eos_token_id"] = {1};
  for (const auto& bad : {noTasks, wrongType}) {
    try {
      load(bad);
      FAIL();
    } catch (const audio::AudioModelError& e) {
      EXPECT_EQ(
          std::string(e.what()).rfind("Failed to load weights from '" + (dir / "generation_config.json") + "': ", 0),
          0u)
          << e.what();
    }
  }
}

TEST(WhisperFiles, TokenizerUndoesTheByteMappingAndSkipsSpecialTokens) {
  fixtures::TempDir dir;
  std::ofstream(dir / "tokenizer.json") << nlohmann::json(
      {{"model", {{"vocab", {{"\xC4\xA0hello", 0}, {"\xC3\xA2\xC4\xA4", 1}, {"\xC2\xAC", 2}, {"x", 3}}}}},
       {"added_tokens",
        {{{"id", 9}, {"content", "<|eot|>"}, {"special", true}}, {{"id", 8}, {"content", "[plain]"}}}}});
  const whisper::WhisperByteLevelTokenizer t(dir.path());
  EXPECT_EQ(t.decode({0}), " hello");
  EXPECT_EQ(t.decode({0, 9, 8, 77}), " hello[plain]");
  EXPECT_EQ(t.decode({1, 2}), "\xE2\x82\xAC");  // two tokens holding the bytes of one character
  EXPECT_EQ(t.decode({1}), "\xEF\xBF\xBD");     // a lone part is the replacement character
  std::ofstream(dir / "tokenizer.json") << R"({"model": {}})";
  EXPECT_EQ(testsupport::thrownKind<audio::AudioModelError>([&] { whisper::WhisperByteLevelTokenizer{dir.path()}; }),
            audio::AudioModelError::Case::weightLoadingFailed);
}
