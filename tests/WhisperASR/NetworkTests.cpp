// The Whisper networks of a converted tiny checkpoint against direct double-precision
// computations from the checkpoint's own tensors: the log-mel front end, the encoder with the
// decoder's cross-attention keys and values, and the decoder stepping over its external cache.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/CoreML/MLModel.h"
#include "ParakeetASR/MelPreprocessor.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "WhisperASR/Networks/WhisperEncoder.h"
#include "WhisperASR/Networks/WhisperMel.h"
#include "WhisperASR/Networks/WhisperNetworks.h"
#include "WhisperASR/Networks/WhisperPrefillTable.h"
#include "WhisperASR/WhisperCoreMLRuntime.h"
#include "tests/Support/ThrownError.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/WhisperASR/WhisperReference.h"

namespace fs = std::filesystem;
using audio::ml::MLComputePrecision;
using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayDataType;
using tensor::Array;
using testwhisper::Rows;

namespace {

// Largest deviation relative to the reference's root mean square.
double relativeError(const std::vector<double>& ours, const Rows& reference) {
  EXPECT_EQ(ours.size(), reference.size());
  double rms = 0, worst = 0;
  for (size_t i = 0; i < reference.size() && i < ours.size(); ++i) {
    rms += reference[i] * reference[i];
    worst = std::max(worst, std::abs(ours[i] - reference[i]));
  }
  return worst / std::sqrt(rms / static_cast<double>(reference.size()));
}

std::vector<double> doubles(const Array& a) {
  const auto v = tensor::astype(a, tensor::float32).toVector<float>();
  return {v.begin(), v.end()};
}

std::vector<double> doubles(const MLMultiArray& a) {
  std::vector<double> v(static_cast<size_t>(a.count()));
  for (int64_t i = 0; i < a.count(); ++i) v[static_cast<size_t>(i)] = a.floatAt(i);
  return v;
}

const char* precisionName(MLComputePrecision p) { return p == MLComputePrecision::float32 ? "float32" : "bfloat16"; }

// One converted tiny model for the whole suite, and the checkpoint it came from.
class WhisperNetworks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fs::path(fs::temp_directory_path() / ("whisper-networks-" + std::to_string(::getpid())));
    testwhisper::writeConvertedModel(*folder_, 11);
    reference_ = new testwhisper::WhisperReference(testwhisper::tinyCheckpoint(11));
    whisper::registerWhisperNetworks();
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
    delete reference_;
  }
  static std::shared_ptr<audio::ml::MLModel> load(const std::string& name, MLComputePrecision precision) {
    return audio::ml::MLModel::load(*folder_ / name, {audio::ml::MLComputeUnits::cpuOnly, precision});
  }
  // Random encoder output [1, 2 × layers, 1500, d] and the same as the reference's rows.
  static std::shared_ptr<MLMultiArray> randomEmbeds(std::vector<Rows>& cross) {
    auto a = MLMultiArray::make({1, 4, 1500, 64}, MLMultiArrayDataType::float16);
    std::mt19937 gen(5);
    std::normal_distribution<float> n(0, 1);
    auto* p = a->data<tensor::float16_t>();
    for (int64_t i = 0; i < a->count(); ++i) p[i] = static_cast<tensor::float16_t>(n(gen));
    cross.assign(4, Rows(1500 * 64));
    for (int64_t i = 0; i < a->count(); ++i)
      cross[static_cast<size_t>(i / (1500 * 64))][i % (1500 * 64)] = a->floatAt(i);
    return a;
  }
  static inline fs::path* folder_ = nullptr;
  static inline testwhisper::WhisperReference* reference_ = nullptr;
};

}  // namespace

// The networks are built from these sizes before a weight is read: a lying one is refused naming it.
TEST(WhisperSizes, SizesOutOfBoundsAreRefusedNamingTheKey) {
  const nlohmann::json valid = {{"mel_bins", 80},        {"d_model", 64},          {"encoder_layers", 2},
                                {"decoder_layers", 2},   {"encoder_heads", 2},     {"decoder_heads", 2},
                                {"encoder_ffn", 128},    {"decoder_ffn", 128},     {"vocab_size", 100},
                                {"source_positions", 100}, {"target_positions", 64}, {"cache_length", 64}};
  EXPECT_EQ(whisper::WhisperSizes::fromJson(valid).decoderLayers, 2);
  for (const char* key : {"mel_bins", "encoder_layers", "decoder_layers", "d_model", "vocab_size"}) {
    nlohmann::json sized = valid;
    sized[key] = 1000000000;
    try {
      whisper::WhisperSizes::fromJson(sized);
      ADD_FAILURE() << key;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("\"") + key + "\""), std::string::npos) << e.what();
    }
  }
}

TEST_F(WhisperNetworks, LogMelMatchesADirectComputation) {
  // The filterbank the converter stores, for both band counts of the public sizes.
  for (int64_t bins : {80, 128}) {
    const auto ours = parakeet::MelPreprocessor::buildMelFilterbank(bins, 201, 16000, 400);
    EXPECT_LT(relativeError({ours.begin(), ours.end()}, Rows(testwhisper::WhisperReference::slaneyFilters(bins))), 1e-4)
        << bins;
  }
  // 1.5 s of tones, a sweep and noise from the first sample on, then zeros to 30 s: reflection at
  // the start, silent frames clamped 8 below the loudest.
  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0, 0.05);
  auto input = MLMultiArray::make({480000}, MLMultiArrayDataType::float16);
  std::vector<double> samples(480000, 0.0);
  for (int64_t i = 0; i < 24000; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double v = 0.4 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * (300 + 2000 * t) * t) + noise(gen);
    input->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(v);
    samples[static_cast<size_t>(i)] = input->floatAt(i);
  }
  const Rows reference = testwhisper::WhisperReference::logMel(samples, 80);
  ASSERT_EQ(reference.size(), 80u * 3000u);

  auto out = load("MelSpectrogram.mlmodelc", MLComputePrecision::bfloat16)
                 ->prediction(audio::ml::MLDictionaryFeatureProvider(
                     std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", input}}));
  auto mel = out->multiArray("melspectrogram_features");
  ASSERT_TRUE(mel);
  EXPECT_EQ(mel->shape(), (std::vector<int64_t>{1, 80, 1, 3000}));
  EXPECT_LT(relativeError(doubles(*mel), reference), 3e-3);  // float16 features
  // The front end itself computes in f32 whatever the precision.
  const auto weights =
      tensor::io::loadSafetensors((*folder_ / "MelSpectrogram.mlmodelc" / "weights.safetensors").string());
  const whisper::WhisperMel front(weights.arrays.at("mel_filters"));
  EXPECT_LT(relativeError(doubles(front(input->toArray())), reference), 1e-4);
}

TEST_F(WhisperNetworks, EncoderAndCrossProjectionsMatchADirectComputation) {
  const fs::path model = *folder_ / "AudioEncoder.mlmodelc";
  const auto network = nlohmann::json::parse(std::ifstream(model / "model.json"))["network"];
  const auto weights = tensor::io::loadSafetensors((model / "weights.safetensors").string()).arrays;
  // 200 mel frames (100 encoded): the layers see any length up to the window.
  std::mt19937 gen(4);
  std::normal_distribution<float> n(0, 1);
  std::vector<float> mel(80 * 200);
  for (auto& v : mel) v = n(gen);
  const Rows melRows(mel.begin(), mel.end());
  const Rows encoded = reference_->encode(melRows, 200);
  const struct {
    tensor::Dtype dtype;
    const char* name;
    double tolerance;
  } cases[] = {{tensor::float32, "float32", 1e-4}, {tensor::bfloat16, "bfloat16", 5e-2}};
  for (const auto& c : cases) {
    whisper::WhisperEncoder encoder(whisper::WhisperSizes::fromJson(network));
    encoder.load(weights, c.dtype);
    const Array ours = encoder.encode(Array::fromVector(mel, {1, 80, 200}));
    EXPECT_EQ(ours.shape(), (tensor::Shape{1, 100, 64}));
    EXPECT_LT(relativeError(doubles(ours), encoded), c.tolerance) << c.name;
    const Array cross = encoder.crossKeysAndValues(ours);
    ASSERT_EQ(cross.shape(), (tensor::Shape{1, 4, 100, 64}));
    for (int64_t l = 0; l < 2; ++l) {
      EXPECT_LT(relativeError(doubles(tensor::take(cross, 2 * l, 1)), reference_->crossKeys(l, encoded)), c.tolerance)
          << c.name << " keys of layer " << l;
      EXPECT_LT(relativeError(doubles(tensor::take(cross, 2 * l + 1, 1)), reference_->crossValues(l, encoded)),
                c.tolerance)
          << c.name << " values of layer " << l;
    }
  }
}

TEST_F(WhisperNetworks, DecoderStepsOverTheCacheEqualOneCausalPass) {
  std::vector<Rows> cross;
  const auto embeds = randomEmbeds(cross);
  const std::vector<int64_t> tokens = {testwhisper::kStart,
                                       testwhisper::kEnglish,
                                       testwhisper::kTranscribe,
                                       testwhisper::kNoTimestamps,
                                       7,
                                       13,
                                       21,
                                       3,
                                       40,
                                       18};
  const auto pass = reference_->decode(tokens, cross, 1500);
  const int64_t L = 224, D = 128, V = testwhisper::kVocab, n = static_cast<int64_t>(tokens.size());
  // Cache and masks float16; the tolerance covers the cache's and the logits' float16 rounding.
  const struct {
    MLComputePrecision precision;
    double tolerance;
  } cases[] = {{MLComputePrecision::float32, 5e-3}, {MLComputePrecision::bfloat16, 6e-2}};
  for (const auto& c : cases) {
    const auto decoder = load("TextDecoder.mlmodelc", c.precision);
    auto ids = MLMultiArray::make({1}, MLMultiArrayDataType::int32),
         position = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    auto keys = MLMultiArray::make({1, D, 1, L}, MLMultiArrayDataType::float16),
         values = MLMultiArray::make({1, D, 1, L}, MLMultiArrayDataType::float16);
    auto update = MLMultiArray::make({1, L}, MLMultiArrayDataType::float16),
         padding = MLMultiArray::make({1, L}, MLMultiArrayDataType::float16);
    for (int64_t p = 0; p < L; ++p) padding->data<tensor::float16_t>()[p] = static_cast<tensor::float16_t>(-10000.0f);
    // The columns not written yet hold what an earlier window left there: the step must take its
    // own key and value in place of the column under the update mask, and see no later one.
    for (int64_t i = 0; i < D * L; ++i) {
      keys->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(40.0f);
      values->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(-40.0f);
    }
    for (int64_t p = 0; p < n; ++p) {
      ids->data<int32_t>()[0] = static_cast<int32_t>(tokens[static_cast<size_t>(p)]);
      position->data<int32_t>()[0] = static_cast<int32_t>(p);
      padding->data<tensor::float16_t>()[p] = static_cast<tensor::float16_t>(0.0f);
      update->data<tensor::float16_t>()[p] = static_cast<tensor::float16_t>(1.0f);
      auto out = decoder->prediction(audio::ml::MLDictionaryFeatureProvider(
          std::map<std::string, std::shared_ptr<MLMultiArray>>{{"input_ids", ids},
                                                               {"cache_length", position},
                                                               {"key_cache", keys},
                                                               {"value_cache", values},
                                                               {"kv_cache_update_mask", update},
                                                               {"encoder_output_embeds", embeds},
                                                               {"decoder_key_padding_mask", padding}}));
      const Rows expected(pass.logits.begin() + p * V, pass.logits.begin() + (p + 1) * V);
      EXPECT_LT(relativeError(doubles(*out->multiArray("logits")), expected), c.tolerance)
          << precisionName(c.precision) << " position " << p;
      for (int64_t r = 0; r < D; ++r) {
        keys->data<tensor::float16_t>()[r * L + p] = out->multiArray("key_cache_updates")->data<tensor::float16_t>()[r];
        values->data<tensor::float16_t>()[r * L + p] =
            out->multiArray("value_cache_updates")->data<tensor::float16_t>()[r];
      }
      update->data<tensor::float16_t>()[p] = static_cast<tensor::float16_t>(0.0f);
    }
    // The cache rows are layer by layer: row l × d + j holds layer l's key component j.
    for (int64_t l = 0; l < 2; ++l) {
      std::vector<double> k, v;
      Rows kr, vr;
      for (int64_t p = 0; p < n; ++p)
        for (int64_t j = 0; j < 64; ++j) {
          k.push_back(keys->floatAt((l * 64 + j) * L + p));
          v.push_back(values->floatAt((l * 64 + j) * L + p));
          kr.push_back(pass.keys[static_cast<size_t>(l)][p * 64 + j]);
          vr.push_back(pass.values[static_cast<size_t>(l)][p * 64 + j]);
        }
      EXPECT_LT(relativeError(k, kr), c.tolerance) << precisionName(c.precision) << " keys of layer " << l;
      EXPECT_LT(relativeError(v, vr), c.tolerance) << precisionName(c.precision) << " values of layer " << l;
    }
  }
}

TEST_F(WhisperNetworks, GreedyDecodingThroughTheCacheFollowsOneFullPass) {
  // A decoder whose choices follow the position, so that decoding runs to the short cache's end.
  const float positionScale = 2.0f;
  const fs::path varied = folder_->string() + "-varied";
  testwhisper::writeConvertedModel(varied, 12, positionScale);
  testwhisper::setDecoderCacheLength(varied, 24);
  whisper::WhisperCoreMLRuntime runtime(varied);
  fs::remove_all(varied);
  const testwhisper::WhisperReference reference(testwhisper::tinyCheckpoint(12, positionScale));
  std::vector<Rows> cross;
  const auto embeds = randomEmbeds(cross);
  const auto decoded = [&] {
    auto state = runtime.makeDecoderState(testwhisper::kGerman, embeds);
    return runtime.decodeGreedy(embeds, state);
  }();
  ASSERT_FALSE(decoded.tokens.empty());
  std::vector<int64_t> sequence = {testwhisper::kStart, testwhisper::kGerman, testwhisper::kTranscribe,
                                   testwhisper::kNoTimestamps};
  sequence.insert(sequence.end(), decoded.tokens.begin(), decoded.tokens.end());
  const auto pass = reference.decode(sequence, cross, 1500);
  const int64_t V = testwhisper::kVocab;
  // Each token is the full pass's best allowed id at the position before it, up to the bf16
  // products' rounding: a different choice must be within that of the best.
  const auto& g = runtime.generationConfig();
  const auto check = [&](size_t position, int64_t chosen, const std::function<bool(int64_t)>& allowed) {
    const double* row = pass.logits.data() + position * static_cast<size_t>(V);
    double rms = 0, best = -1e300;
    for (int64_t v = 0; v < V; ++v) {
      rms += row[v] * row[v] / static_cast<double>(V);
      if (allowed(v)) best = std::max(best, row[v]);
    }
    ASSERT_TRUE(allowed(chosen)) << chosen;
    EXPECT_LE(best - row[chosen], 0.05 * std::sqrt(rms)) << "position " << position;
  };
  for (size_t i = 0; i < decoded.tokens.size(); ++i)
    check(3 + i, decoded.tokens[i],
          [&](int64_t v) { return v < g.specialTokenBegin && !(i == 0 && g.beginSuppressTokens.count(v)); });
  if (decoded.cacheFull) {
    EXPECT_EQ(decoded.tokens.size(), 20u);
  }
  // Language detection: the best language id after the start token (position 0 of the same pass).
  check(0, runtime.detectLanguageToken(embeds),
        [](int64_t v) { return v == testwhisper::kEnglish || v == testwhisper::kGerman; });
}

TEST_F(WhisperNetworks, APrefillTableStandsInForThePromptSteps) {
  const fs::path withTable = folder_->string() + "-prefill";
  fs::remove_all(withTable);
  fs::copy(*folder_, withTable, fs::copy_options::recursive);
  std::vector<Rows> cross;
  const auto embeds = randomEmbeds(cross);
  // The table's rows are those of the three prompt steps on this chunk's audio.
  const whisper::WhisperCoreMLRuntime stepped(withTable);
  const int64_t D = stepped.cacheDim(), L = stepped.cacheLength();
  const std::vector<int64_t> languages = {testwhisper::kEnglish, testwhisper::kGerman};
  std::vector<float> keys, values;
  for (int64_t language : languages) {
    const auto state = stepped.makeDecoderState(language, embeds);
    for (int64_t r = 0; r < D; ++r)
      for (int64_t p = 0; p < 3; ++p) {
        keys.push_back(state.keyCache->floatAt(r * L + p));
        values.push_back(state.valueCache->floatAt(r * L + p));
      }
  }
  whisper::WhisperPrefillTable table;
  table.languages = languages;
  table.tasks = {std::max<int64_t>(0, testwhisper::kTranscribe - 50359)};
  table.keys = Array::fromVector(keys, {2, D, 3});
  table.values = Array::fromVector(values, {2, D, 3});
  whisper::writePrefillTable(withTable / "TextDecoderContextPrefill.mlmodelc", table);

  const whisper::WhisperCoreMLRuntime prefilled(withTable);
  ASSERT_TRUE(prefilled.hasPrefill());
  for (int64_t language : languages) {
    auto a = stepped.makeDecoderState(language, embeds), b = prefilled.makeDecoderState(language, embeds);
    for (int64_t i = 0; i < a.keyCache->count(); ++i) {
      ASSERT_EQ(a.keyCache->floatAt(i), b.keyCache->floatAt(i)) << language << " key element " << i;
      ASSERT_EQ(a.valueCache->floatAt(i), b.valueCache->floatAt(i)) << language << " value element " << i;
    }
    for (int64_t p = 0; p < L; ++p) {
      EXPECT_EQ(a.kvCacheUpdateMask->floatAt(p), b.kvCacheUpdateMask->floatAt(p)) << p;
      EXPECT_EQ(a.decoderKeyPaddingMask->floatAt(p), b.decoderKeyPaddingMask->floatAt(p)) << p;
    }
    EXPECT_EQ(stepped.decodeGreedy(embeds, a).tokens, prefilled.decodeGreedy(embeds, b).tokens) << language;
  }
  // A language the table has no rows for fails the prediction instead of reading another entry.
  EXPECT_EQ(testsupport::thrownKind<audio::AudioModelError>(
                [&] { prefilled.makeDecoderState(testwhisper::kTranslate, embeds); }),
            audio::AudioModelError::Case::predictionFailed);

  // Tables whose arrays do not match their lists are refused, when written and when loaded.
  table.languages = {testwhisper::kEnglish};
  EXPECT_THROW(whisper::writePrefillTable(withTable / "Other.mlmodelc", table), std::invalid_argument);
  const fs::path description = withTable / "TextDecoderContextPrefill.mlmodelc" / "model.json";
  auto j = nlohmann::json::parse(std::ifstream(description));
  j["network"]["languages"] = {testwhisper::kEnglish};
  std::ofstream(description) << j.dump();
  EXPECT_THROW(whisper::WhisperCoreMLRuntime{withTable}, std::exception);
  fs::remove_all(withTable);
}
