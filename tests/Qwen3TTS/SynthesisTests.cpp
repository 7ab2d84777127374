// The synthesis operations on a bundle in the public layout: voice cloning, plain, streaming and
// batch synthesis, the prompt layout, the reference-audio cache and the text chunker.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "MLXProfiler/MLXProfiler.h"
#include "Qwen3TTS/Qwen3TTSModel.h"
#include "Qwen3TTS/TTSError.h"
#include "Qwen3TTS/TTSWeightLoader.h"
#include "Qwen3TTS/TextChunker.h"
#include "Tensor/Backend/Kernels.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Support/TinyQwen3TTS.h"

namespace qwen3tts {
namespace {

using tensor::Array;
namespace fs = std::filesystem;

class Synthesis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(tiny::freshFolder("synthesis"));
    auto options = tiny::bundleOptions();
    options.encoder = tiny::encoder();
    demo::writeDemoBundle(*dir_, options);
    model_ = new std::shared_ptr<Qwen3TTSModel>(
        Qwen3TTSModel::fromLocal(*dir_ / "talker", *dir_ / "tokenizer", demo::demoConfig(options)));
    codec_ = new SpeechTokenizerEncoder(tiny::encoder());
    TTSWeightLoader::loadSpeechTokenizerEncoderWeights(*codec_, *dir_ / "tokenizer");
  }
  static void TearDownTestSuite() {
    delete codec_;
    delete model_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  static Qwen3TTSModel& model() { return **model_; }
  static fs::path* dir_;
  static std::shared_ptr<Qwen3TTSModel>* model_;
  static SpeechTokenizerEncoder* codec_;
};
fs::path* Synthesis::dir_ = nullptr;
std::shared_ptr<Qwen3TTSModel>* Synthesis::model_ = nullptr;
SpeechTokenizerEncoder* Synthesis::codec_ = nullptr;

std::vector<float> tone(size_t n, double hz) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(0.3 * std::sin(2 * M_PI * hz * double(i) / 24000.0));
  return v;
}

TEST_F(Synthesis, PrefillLayoutsHaveTheirLengths) {
  auto& m = model();
  const int64_t H = m.config.talker.hiddenSize;
  // One text token: nine prefill positions and only the end marker to feed.
  const std::vector<int64_t> one{151644, 77091, 198, 72, 151645, 198, 151644, 77091, 198};
  const auto p = m.buildPrefillEmbeddings(one, m.buildCodecPrefix(2050, std::nullopt), std::nullopt);
  EXPECT_EQ(p.prefillEmbeds.shape(), (tensor::Shape{1, 9, H}));
  EXPECT_EQ(p.trailingTextHidden.shape(1), 1);
  std::vector<int64_t> two = one;
  two.insert(two.begin() + 4, 73);
  EXPECT_EQ(
      m.buildPrefillEmbeddings(two, m.buildCodecPrefix(2050, std::nullopt), std::nullopt).trailingTextHidden.shape(1),
      2);
  const auto speaker = m.buildPrefillEmbeddings(one, m.buildCodecPrefix(2050, 3000), std::nullopt);
  EXPECT_EQ(speaker.prefillEmbeds.shape(1), 10);
  const auto instructed = m.buildPrefillEmbeddings(one, m.buildCodecPrefix(2050, std::nullopt),
                                                   m.prepareInstructTokens("calm", *m.tokenizer));
  EXPECT_EQ(instructed.prefillEmbeds.shape(1), 9 + 5 + int64_t(m.tokenizer->encode("calm").size()));

  // In-context layout: 9 + R positions without a language, 10 + R with one.
  const Array codes = tensor::zeros({1, 16, 4}, tensor::int32);
  const Array embedding = tensor::zeros({1, H});
  const auto withLanguage = m.buildICLPrefillEmbeddings(codes, "ab", "cd", 2050, embedding, *m.tokenizer);
  EXPECT_EQ(withLanguage.prefillEmbeds.shape(1), 14);
  const auto automatic = m.buildICLPrefillEmbeddings(codes, "", "c", std::nullopt, embedding, *m.tokenizer);
  EXPECT_EQ(automatic.prefillEmbeds.shape(1), 13);
  // Text longer than the codec side leaves its tail to feed; shorter pads with the pad embedding.
  EXPECT_EQ(
      m.buildICLPrefillEmbeddings(codes, "abcdef", "gh", 2050, embedding, *m.tokenizer).trailingTextHidden.shape(1),
      int64_t(m.tokenizer->encode("abcdef").size() + m.tokenizer->encode("gh").size()) + 1 - 5);
  EXPECT_EQ(withLanguage.trailingTextHidden.shape(1), 1);
}

TEST_F(Synthesis, VoiceCloningCachesTheReferenceAndCutsItsShare) {
  auto& m = model();
  m.clearReferenceAudioCache();
  const std::vector<float> reference = tone(24000, 180);
  SamplingConfig sampling;
  tensor::random::seed(21);
  const auto first =
      m.synthesizeWithVoiceCloneICL("Hello there", reference, 24000, "Hi", "english", sampling, *codec_, true);
  ASSERT_EQ(m.referenceAudioCache.entries.size(), 1u);
  EXPECT_TRUE(m.referenceAudioCache.entries[0].codecRefCodes.has_value());
  EXPECT_TRUE(m.referenceAudioCache.entries[0].speakerEmbed.has_value());
  EXPECT_EQ(m.referenceAudioCache.entries[0].codecRefCodes->shape(), (tensor::Shape{1, 16, 13}));
  EXPECT_EQ(first.size() % 1920, 0u);
  // The same seed and reference give the same take, now from the cache.
  tensor::random::seed(21);
  EXPECT_EQ(m.synthesizeWithVoiceCloneICL("Hello there", reference, 24000, "Hi", "english", sampling, *codec_, true),
            first);
  tensor::random::seed(21);
  EXPECT_EQ(m.synthesizeWithVoiceCloneICL("Hello there", reference, 24000, "Hi", "ENGLISH", sampling, *codec_, true),
            first);
  // An unknown language runs as automatic.
  tensor::random::seed(21);
  const auto klingon =
      m.synthesizeWithVoiceCloneICL("Hello there", reference, 24000, "Hi", "klingon", sampling, *codec_, true);
  tensor::random::seed(21);
  EXPECT_EQ(m.synthesizeWithVoiceCloneICL("Hello there", reference, 24000, "Hi", "auto", sampling, *codec_, true),
            klingon);
  // Without the trim the output decodes only the generated frames.
  tensor::random::seed(21);
  const auto untrimmed =
      m.synthesizeWithVoiceCloneICL("Hello there", reference, 24000, "Hi", "english", sampling, *codec_, false);
  EXPECT_EQ(untrimmed.size(), first.size());
  // The same recording at another rate is another entry.
  m.synthesizeWithVoiceCloneICL("Hi", tone(16000, 180), 16000, "Hi", "english", SamplingConfig::greedy(), *codec_,
                                true);
  EXPECT_EQ(m.referenceAudioCache.entries.size(), 2u);
}

// Each request brings lengths of its own (its text, its reference recording, the frames the codec
// decodes), and the speech road builds a oneDNN primitive only for what recurs whatever the
// lengths: a request after the first builds none, on every kernel level.
TEST_F(Synthesis, ALaterRequestOfOtherLengthsBuildsNoPrimitive) {
  auto& m = model();
  m.clearReferenceAudioCache();
  tensor::random::seed(5);
  m.synthesizeWithVoiceCloneICL("Hello there", tone(24000, 180), 24000, "Hi", "english", SamplingConfig(), *codec_,
                                true);
  const auto before = tensor::backend::primitivesCreated();
  tensor::random::seed(6);
  const auto later = m.synthesizeWithVoiceCloneICL("A longer sentence, and then some more words.", tone(40000, 230),
                                                   24000, "Hello again, here", "english", SamplingConfig(), *codec_,
                                                   true);
  EXPECT_FALSE(later.empty());
  const auto after = tensor::backend::primitivesCreated();
  EXPECT_EQ(after.products, before.products);
  EXPECT_EQ(after.convolutions, before.convolutions);
  EXPECT_EQ(after.reorders, before.reorders);
}

// A host that switches the profiler on gets the stages of each synthesis: tokenization, code
// generation with its frame count, codec decoding, the audio's length and, streamed, the time to
// the first audio.
TEST_F(Synthesis, ReportsItsStagesToAProfilerThatIsOn) {
  auto& m = model();
  auto& profiler = mlxprofiler::MLXProfiler::shared();
  profiler.enable();
  const std::vector<float> reference = tone(24000, 180);
  std::vector<float> samples;
  for (uint64_t seed = 21; samples.empty() && seed < 40; ++seed) {
    tensor::random::seed(seed);
    samples = m.synthesizeWithVoiceCloneICL("Hello there", reference, 24000, "Hi", "english", SamplingConfig(),
                                            *codec_, false);
  }
  ASSERT_FALSE(samples.empty());
  auto tts = profiler.getTTSMetrics();
  EXPECT_EQ(profiler.getLLMMetrics().promptTokens,
            int64_t(m.tokenizer->encode("Hi").size() + m.tokenizer->encode("Hello there").size()));
  EXPECT_EQ(tts.numFrames, int64_t(samples.size() / 1920));  // untrimmed: every sample is generated
  EXPECT_GT(tts.semanticGenTime, 0);
  EXPECT_GT(tts.codecDecodeTime, 0);
  EXPECT_DOUBLE_EQ(tts.audioDurationSeconds, double(samples.size()) / 24000);
  EXPECT_EQ(tts.timeToFirstToken, 0);

  tensor::random::seed(77);
  const auto plain = m.synthesize("Hello there", "english", std::nullopt, std::nullopt, SamplingConfig(), false);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(profiler.getLLMMetrics().promptTokens, int64_t(m.tokenizer->encode("Hello there").size()));
  EXPECT_EQ(profiler.getTTSMetrics().numFrames, int64_t(plain.size() / 1920));
  EXPECT_DOUBLE_EQ(profiler.getTTSMetrics().audioDurationSeconds, double(plain.size()) / 24000);

  tensor::random::seed(77);
  const auto stream = m.synthesizeStream("Hello there", "english", std::nullopt, std::nullopt, SamplingConfig(),
                                         StreamingConfig{1, 2, 10}, false);
  std::optional<double> firstAudio;
  while (auto chunk = stream->next())
    if (!firstAudio && !chunk->samples.empty()) firstAudio = *chunk->elapsedTime;
  ASSERT_TRUE(firstAudio);
  EXPECT_GT(profiler.getTTSMetrics().timeToFirstToken, 0);
  EXPECT_LE(profiler.getTTSMetrics().timeToFirstToken, *firstAudio + 1e-3);
  profiler.disable();
  profiler.resetTTSState();
  profiler.resetLLMState();
}

TEST_F(Synthesis, StreamingGivesThePlainSynthesisFrameByFrame) {
  auto& m = model();
  const SamplingConfig sampling;
  tensor::random::seed(77);
  const auto plain = m.synthesize("Hello there", "english", std::nullopt, std::nullopt, sampling, false);
  ASSERT_FALSE(plain.empty());
  // A left context that covers the whole utterance decodes every chunk with its full history.
  tensor::random::seed(77);
  const auto stream = m.synthesizeStream("Hello there", "english", std::nullopt, std::nullopt, sampling,
                                         StreamingConfig{4, 2, 500}, false);
  std::vector<float> joined;
  int finals = 0, chunks = 0;
  int64_t expectedIndex = 0;
  while (auto chunk = stream->next()) {
    ++chunks;
    EXPECT_EQ(chunk->frameIndex, expectedIndex);
    EXPECT_EQ(chunk->sampleRate, 24000);
    ASSERT_TRUE(chunk->elapsedTime.has_value());
    expectedIndex += int64_t(chunk->samples.size()) / 1920;
    finals += chunk->isFinal;
    joined.insert(joined.end(), chunk->samples.begin(), chunk->samples.end());
  }
  EXPECT_EQ(finals, 1);
  ASSERT_EQ(joined.size(), plain.size());
  for (size_t i = 0; i < plain.size(); i += 97) EXPECT_NEAR(joined[i], plain[i], 1e-4f) << i;
  (void)chunks;

  // The first chunk goes out before the whole text is generated.
  tensor::random::seed(77);
  const auto early = m.synthesizeStream("Hello there", "english", std::nullopt, std::nullopt, sampling,
                                        StreamingConfig::lowLatency(), false);
  const auto firstChunk = early->next();
  ASSERT_TRUE(firstChunk.has_value());
  if (plain.size() > 1920) {
    EXPECT_EQ(firstChunk->samples.size(), 1920u);
    EXPECT_FALSE(firstChunk->isFinal);
  }
  while (early->next()) {
  }

  const auto unknown =
      m.synthesizeStream("Hi", "klingon", std::nullopt, std::nullopt, sampling, StreamingConfig{}, false);
  try {
    unknown->next();
    ADD_FAILURE();
  } catch (const TTSError& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown language 'klingon'");
  }
}

TEST_F(Synthesis, BatchResultsComeBackInInputOrder) {
  auto& m = model();
  const SamplingConfig greedy = SamplingConfig::greedy();
  EXPECT_TRUE(m.synthesizeBatch({}, "english", std::nullopt, greedy, 2).empty());
  const std::vector<std::string> texts{"He is there now, in the hall.", "Hi", "Hello there"};
  const auto batch = m.synthesizeBatch(texts, "english", std::nullopt, greedy, 2);
  ASSERT_EQ(batch.size(), 3u);
  for (const auto& item : batch) EXPECT_EQ(item.size() % 1920, 0u);
  const auto one = m.synthesizeBatch({"Hi"}, "english", std::nullopt, greedy, 2);
  EXPECT_EQ(one[0], m.synthesize("Hi", "english", std::nullopt, std::nullopt, greedy, false));
  EXPECT_EQ(m.synthesizeBatch(texts, "klingon", std::nullopt, greedy, 5).size(), 3u);
  // A model without its tokenizer is the caller's fault, told as such, and the process goes on.
  const auto tokenizer = std::exchange(m.tokenizer, nullptr);
  try {
    m.synthesizeBatch(texts, "english", std::nullopt, greedy, 2);
    ADD_FAILURE();
  } catch (const TTSError& e) {
    EXPECT_EQ(e.kind(), TTSError::Kind::tokenizerNotLoaded);
  }
  m.tokenizer = tokenizer;
}

TEST_F(Synthesis, LoopLimitsAndFrameEntries) {
  auto& m = model();
  std::vector<int64_t> text{151644, 77091, 198, 72, 151645, 198, 151644, 77091, 198};
  const auto prefill = m.buildPrefillEmbeddings(text, m.buildCodecPrefix(2050, std::nullopt), std::nullopt);
  SamplingConfig one = SamplingConfig::greedy();
  one.maxTokens = 1;
  const auto codes = m.generateWithCodePredictor(prefill, one);
  EXPECT_LE(codes.numFrames, 1);
  if (codes.numFrames == 1) {
    EXPECT_EQ(codes.allCodebooks.shape(), (tensor::Shape{1, 16, 1}));
  }
  int calls = 0;
  EXPECT_THROW(m.generateWithCodePredictor(prefill, one,
                                           [&] {
                                             ++calls;
                                             throw std::runtime_error("stop");
                                           }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);

  const size_t before = m.compiledCodePredictorFrames.size();
  const Array frame = tensor::zeros({1, 2, m.config.talker.hiddenSize});
  SamplingConfig forty;
  forty.topK = 40;
  m.executeCompiledCodePredictorFrame(frame, SamplingConfig(0.7f, 50, 1, 1.05f, 4096, 0)).eval();
  EXPECT_EQ(m.compiledCodePredictorFrames.size(), before);
  m.executeCompiledCodePredictorFrame(frame, forty).eval();
  EXPECT_EQ(m.compiledCodePredictorFrames.size(), before + 1);
  const auto a = m.executeCompiledCodePredictorFrame(frame, SamplingConfig(0, 7, 1, 1, 1, 0)).toVector<int32_t>();
  EXPECT_EQ(m.executeCompiledCodePredictorFrame(frame, SamplingConfig::greedy()).toVector<int32_t>(), a);
  EXPECT_EQ(m.compiledCodePredictorFrames.size(), before + 1);
}

TEST(ReferenceAudioCache, KeepsTheFourMostRecentlyUsed) {
  ReferenceAudioCache cache;
  auto audio = [](float v) { return std::vector<float>(3, v); };
  for (int i = 0; i < 4; ++i) cache.storeSpeakerEmbed(tensor::zeros({1}), audio(float(i)), 24000);
  EXPECT_TRUE(cache.entry(audio(0), 24000).has_value());  // now most recent: 1 is evicted next
  cache.storeSpeakerEmbed(tensor::zeros({1}), audio(4), 24000);
  EXPECT_FALSE(cache.entry(audio(1), 24000).has_value());
  EXPECT_TRUE(cache.entry(audio(0), 24000).has_value());
  EXPECT_FALSE(cache.entry(audio(0), 16000).has_value());
  cache.storeCodecRefCodes(tensor::ones({1}), audio(2), 24000);
  EXPECT_EQ(cache.entries.size(), 4u);
  EXPECT_TRUE(cache.entries.back().speakerEmbed && cache.entries.back().codecRefCodes);
  EXPECT_NE(ReferenceAudioCache::hash({0.0f}), ReferenceAudioCache::hash({-0.0f}));
  EXPECT_EQ(ReferenceAudioCache::hash({}), ReferenceAudioCache::hash({}));
}

std::string words(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (s.empty() ? "" : " ") + std::string("w") + std::to_string(i);
  return s;
}

TEST(TextChunker, CutsAtTheMostNaturalPlace) {
  EXPECT_TRUE(TextChunker::chunk("  \n ").empty());
  EXPECT_EQ(TextChunker::chunk("  a short text \n"), (std::vector<std::string>{"a short text"}));
  // A sentence end after the 13th word, past character 32.
  const std::string sentence = words(1, 12) + " w13. " + words(14, 39);
  EXPECT_EQ(TextChunker::chunk(sentence), (std::vector<std::string>{words(1, 12) + " w13.", words(14, 39)}));
  // " and then " after the 7th word leaves too few words; the last " and " after the 27th wins.
  const std::string conj = words(1, 7) + " and then " + words(8, 27) + " And " + words(28, 45);
  const auto chunks = TextChunker::chunk(conj);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], words(1, 7) + " and then " + words(8, 27));
  EXPECT_EQ(chunks[1].rfind("And ", 0), 0u);
  // A mark in the first 32 characters or inside a number is no sentence end.
  EXPECT_EQ(TextChunker::findSentenceEnd("Hi. there"), std::nullopt);
  EXPECT_EQ(TextChunker::findSentenceEnd(std::string(40, 'a') + " 3.5 more"), std::nullopt);
  // A comma that leaves fewer than eight words is passed over; no break: a hard cut.
  const std::string comma = "w1 w2, " + words(3, 40);
  EXPECT_EQ(TextChunker::chunk(comma)[0], "w1 w2, " + words(3, 35));
  // Below eight words no candidate qualifies.
  EXPECT_EQ(TextChunker::chunk(words(1, 10), 4), (std::vector<std::string>{words(1, 4), words(5, 8), words(9, 10)}));
}

// A text of megabytes is one request in practice: a long one is cut where a short one's cuts fall,
// without rereading what is left after every cut, and no word is lost.
TEST(TextChunker, CutsAVeryLongSentenceIntoAllItsWords) {
  std::string text;
  for (int i = 1; i <= 200000; ++i) text += "w" + std::to_string(i) + (i % 20 == 0 ? ", " : " ");
  const auto chunks = TextChunker::chunk(text);
  ASSERT_EQ(chunks.size(), 200000u / 20);
  std::string joined;
  for (const std::string& chunk : chunks) {
    std::istringstream in(chunk);
    size_t count = 0;
    for (std::string word; in >> word;) ++count;
    EXPECT_LE(count, size_t(TextChunker::defaultMaxWords));
    joined += (joined.empty() ? "" : " ") + chunk;
  }
  EXPECT_EQ(joined + " ", text);
  // The cuts fall after the commas, every 20 words.
  EXPECT_EQ(chunks[0], words(1, 19) + " w20,");
  EXPECT_EQ(chunks[1], words(21, 39) + " w40,");
}

}  // namespace
}  // namespace qwen3tts
