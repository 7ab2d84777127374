// The recogniser: loading and its error texts, compute-unit fallback, the encoder's accepted
// lengths, memory, and windowed transcription over scripted windows and a tiny converted model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "ParakeetASR/Networks/ParakeetNetworks.h"
#include "ParakeetASR/ParakeetASRModel.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/Support/ThrownError.h"

namespace fs = std::filesystem;
using audio::ml::MLComputeUnits;
using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayDataType;
using parakeet::ParakeetASRModel;

namespace {

// Owns one directory per object, for tests that write or damage files. The name joins the process
// id and a counter, so test processes running side by side and several objects in one process get
// different paths, and the destructor takes the whole tree away.
class TempDir {
 public:
  TempDir() {
    path_ =
        fs::temp_directory_path() / ("parakeet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // A process that was killed may have left a folder under the same id, and its files would
    // otherwise mix with this test's.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  // Shared by all objects and raised by each constructor: the first directory of a process ends in
  // -0, the next in -1.
  static inline int counter_ = 0;
  fs::path path_;
};

// Gaussian samples with a standard deviation of 0.1, so nearly all lie well inside ±1. The same
// seed gives the same samples on each run with one standard library; normal_distribution may
// differ between libraries, so tests should not expect exact sample values.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0, 0.1f);
  std::vector<float> out(n);
  for (auto& v : out) v = d(gen);
  return out;
}

// A network that builds unless the folder lists the asked-for compute units as refused.
class Placeholder : public audio::ml::CompiledNetwork {
 public:
  // An empty result is enough because the tests that use this kind check only whether it loads, on
  // which units, and what its description says.
  std::map<std::string, tensor::Array> predict(const std::map<std::string, tensor::Array>&) const override {
    return {};
  }
};

// Called by each test that writes folders of this kind, so that such a test can also run alone
// under a filter.
void registerPlaceholder() {
  audio::ml::NetworkRegistry::add("test-placeholder", [](const audio::ml::NetworkContext& c) {
    // A folder without a "refuse" key yields an empty list and builds on any units. The entries
    // are compared as the integer values of MLComputeUnits.
    for (const auto& refused : c.network.value("refuse", std::vector<int64_t>{}))
      if (refused == static_cast<int64_t>(c.computeUnits)) throw std::runtime_error("refused on these units");
    return std::unique_ptr<audio::ml::CompiledNetwork>(new Placeholder());
  });
}

// Turns a throwing call into a string that can be compared. A call that does not throw gives "(no
// error)", so a missing exception shows up as a plain text mismatch. Only types derived from
// std::exception are caught.
std::string messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Converts the tiny model on the first call and hands out the same folder for the rest of the
// process. Treat it as read-only, since other tests share it; a test that changes files takes its
// own copy through copyModel.
const fs::path& tinyModel() {
  static const fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / ("parakeet-tiny-" + std::to_string(::getpid()));
    fs::remove_all(f);
    testparakeet::writeConvertedModel(f);
    // The path is built again here because std::atexit takes a plain function, which cannot
    // capture f. The static folder cannot be used either: its destructor is registered after this
    // handler, and exit work runs in reverse order, so it is already gone when the handler runs.
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("parakeet-tiny-" + std::to_string(::getpid()))); });
    return f;
  }();
  return folder;
}

// The parent of the target must exist, which a TempDir provides. No overwrite option is given, so
// files already present at the target make the copy throw.
void copyModel(const fs::path& to) { fs::copy(tinyModel(), to, fs::copy_options::recursive); }

// A recogniser whose windows are scripted: each call to encodeAndDecodeWindow is recorded and
// answered by `answer`.
class ScriptedWindows : public ParakeetASRModel {
 public:
  struct Call {
    // The length argument as passed, which counts real frames and can be smaller than the padded
    // mel.
    int64_t frames;
    // First mel value of the window, enough to see that two decodings of one window got
    // differently normalised input.
    float firstValue;
  };
  // No networks are passed, since the override below answers each window itself. The lengths play
  // the part of the encoder's accepted mel lengths and so decide the window size. The vocabulary
  // comes from a static function because it is needed before this object's own members exist.
  ScriptedWindows(std::vector<int64_t> lengths, std::function<parakeet::TDTDecodeResult(size_t)> answer)
      : ParakeetASRModel(parakeet::ParakeetConfig::defaults(), nullptr, nullptr, nullptr, vocabulary(),
                         std::move(lengths), MLComputeUnits::cpuOnly),
        answer_(std::move(answer)) {}
  parakeet::TDTDecodeResult encodeAndDecodeWindow(const ArrayPtr& mel, int64_t length,
                                                  const std::set<int64_t>&) override {
    // Recorded before answering, so the script receives a zero-based number: 0 for the first
    // window decoded, with retries counted like other calls.
    calls.push_back({length, mel->floatAt(0)});
    return answer_(calls.size() - 1);
  }
  // Each piece starts with the word mark U+2581, so each token becomes a word of its own: ids 0,
  // 0, 0 read "one one one". Scripts have to stay within ids 0 to 2.
  static parakeet::ParakeetVocabulary vocabulary() {
    return parakeet::ParakeetVocabulary({{0, "\xE2\x96\x81one"}, {1, "\xE2\x96\x81two"}, {2, "\xE2\x96\x81three"}});
  }
  std::vector<Call> calls;

 private:
  std::function<parakeet::TDTDecodeResult(size_t)> answer_;
};

// Builds a decoding result with a duration of 2 and a log probability of -0.1 per token. The
// caller gives one frame per id, as durations and probabilities are sized from the frames; these
// are copied rather than moved because their count is still needed below.
parakeet::TDTDecodeResult tokens(std::vector<int64_t> ids, std::vector<int64_t> frames) {
  parakeet::TDTDecodeResult r;
  r.tokens = std::move(ids);
  r.tokenFrames = frames;
  r.tokenDurations = std::vector<int64_t>(frames.size(), 2);
  r.tokenLogProbs = std::vector<float>(frames.size(), -0.1f);
  return r;
}

}  // namespace

TEST(ParakeetRecogniser, LoadsAConvertedFolderAndTranscribesDeterministically) {
  std::vector<std::pair<double, std::string>> progress;
  auto model = ParakeetASRModel::fromPretrained("tiny", tinyModel(), true, std::nullopt, {},
                                                [&](double f, const std::string& s) { progress.emplace_back(f, s); });
  // Order, text and fractions are compared exactly, so a step added to or moved within loading
  // needs a change here too. The repeated 0.7 marks the end of one stage and the start of the
  // next.
  const std::vector<std::pair<double, std::string>> expected{
      {0.0, "Downloading model..."},      {0.7, "Downloading model..."},
      {0.7, "Loading configuration..."},  {0.75, "Loading vocabulary..."},
      {0.8, "Loading CoreML models..."},  {0.9, "Loading decoder..."},
      {0.95, "Loading joint network..."}, {1.0, "Model loaded"}};
  EXPECT_EQ(progress, expected);
  EXPECT_EQ(model->encoderComputeUnits(), MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(model->inputSampleRate(), 16000);
  model->warmUp();
  const auto audio = noise(16000 * 3, 1);
  const std::string a = model->transcribeAudio(audio, 16000, std::nullopt);
  EXPECT_FALSE(a.empty());
  // The second run on the same object must give the same text, so nothing left over from the first
  // run may influence it.
  EXPECT_EQ(model->transcribeAudio(audio, 16000, std::nullopt), a);
  EXPECT_GT(model->lastConfidence(), 0.0f);
  ASSERT_TRUE(model->lastWordConfidences());
  EXPECT_FALSE(model->lastWordConfidences()->empty());
  // 48 kHz input is resampled first.
  EXPECT_NO_THROW(model->transcribeAudio(noise(48000, 2), 48000, std::nullopt));
  EXPECT_EQ(messageOf([&] { model->transcribeAudio({}, 48000, std::nullopt); }),
            "Inference failed during mel extraction: Audio is empty");

  // The expected value is exactly 500 × 1024 × 1024, and it drops to 0 on unload.
  EXPECT_EQ(model->memoryFootprint(), 524288000);
  model->unload();
  EXPECT_EQ(model->memoryFootprint(), 0);
  EXPECT_FALSE(model->isLoaded());
  // Unloading twice must be harmless.
  model->unload();
  EXPECT_EQ(
      testsupport::thrownKind<audio::AudioModelError>([&] { model->transcribeAudio(audio, 16000, std::nullopt); }),
      audio::AudioModelError::Case::inferenceFailed);
  // The two entry points differ on an unloaded model: transcribeAudio throws inferenceFailed,
  // while transcribe returns an empty string.
  EXPECT_EQ(model->transcribe(audio, 16000, std::nullopt), "");
}

TEST(ParakeetRecogniser, LoadingFailuresSayWhatIsMissing) {
  struct Case {
    const char* name;
    // Receives a path that does not exist yet, so it has to create the folder itself before
    // damaging it.
    std::function<void(const fs::path&)> damage;
    std::string message;  // with <dir> for the folder
  } cases[] = {
      // A local folder names what it lacks, not a download that failed.
      {"empty folder", [](const fs::path& d) { fs::create_directories(d); },
       "Failed to load model 'tiny': the folder <dir> is not a complete Parakeet model (it lacks encoder.mlmodelc, "
       "decoder.mlmodelc, joint.mlmodelc, vocab.json)"},
      {"no vocabulary", [](const fs::path& d) { copyModel(d), fs::remove(d / "vocab.json"); },
       "Failed to load model 'tiny': the folder <dir> is not a complete Parakeet model (it lacks vocab.json)"},
      {"unreadable vocabulary", [](const fs::path& d) { copyModel(d), std::ofstream(d / "vocab.json") << "[1"; },
       "Failed to load model 'tiny': Failed to load vocabulary (<dir>/vocab.json is not a JSON object)"},
      {"no decoder", [](const fs::path& d) { copyModel(d), fs::remove_all(d / "decoder.mlmodelc"); },
       "Failed to load model 'tiny': the folder <dir> is not a complete Parakeet model (it lacks decoder.mlmodelc)"},
      {"config lacks a key",
       [](const fs::path& d) {
         copyModel(d);
         // The stream sits behind a unique_ptr because istreambuf_iterator needs an lvalue stream.
         // That temporary dies at the end of this statement, so the file is closed before it is
         // opened again for writing below.
         auto c =
             parakeet::ParakeetConfig::fromJsonText(
                 std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(d / "config.json")), {}))
                 .toJson();
         c.erase("encoderLayers");
         std::ofstream(d / "config.json") << c.dump();
       },
       "config.json: key 'encoderLayers' not found"},
      {"foreign model folder",
       [](const fs::path& d) {
         copyModel(d);
         // The joint folder itself stays, so the check for a complete model passes and the error
         // comes from loading that network. This is why the message names 'joint' and not 'tiny'.
         fs::remove(d / "joint.mlmodelc" / "model.json");
         std::ofstream(d / "joint.mlmodelc" / "coremldata.bin") << "x";
       },
       "Failed to load model 'joint': Failed to compile/load CoreML model (not a compiled model of this runtime at "
       "<dir>/joint.mlmodelc: no model.json (convert the checkpoint with the converters in tools/))"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path folder = dir.path() / "tiny";
    c.damage(folder);
    std::string expected = c.message;
    // Puts the real path in for each <dir>, 5 being the length of that marker. The loop ends
    // because the path inserted does not contain the marker.
    for (size_t at; (at = expected.find("<dir>")) != std::string::npos;) expected.replace(at, 5, folder.string());
    EXPECT_EQ(messageOf([&] { ParakeetASRModel::fromPretrained("tiny", folder, true); }), expected) << c.name;
  }
}

TEST(ParakeetRecogniser, WithoutConfigTheDefaultsApply) {
  TempDir dir;
  const fs::path folder = dir.path() / "tiny";
  copyModel(folder);
  // The config is optional, unlike the four items named in the "empty folder" message above, so
  // loading goes on without it.
  fs::remove(folder / "config.json");
  // The message looked for below has to pass the level filter, so the level is lowered for this
  // load and set to info afterwards.
  audio::AudioLog::setMinimumLevel(audio::LogLevel::debug);
  ::testing::internal::CaptureStderr();
  // The tiny networks do not fit the default sizes, so loading works but decoding would not.
  auto model = ParakeetASRModel::fromPretrained("tiny", folder, true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  audio::AudioLog::setMinimumLevel(audio::LogLevel::info);
  EXPECT_NE(log.find("Using default config"), std::string::npos);
  EXPECT_EQ(model->config(), parakeet::ParakeetConfig::defaults());
}

TEST(ParakeetRecogniser, ComputeUnitsFallBackInOrder) {
  registerPlaceholder();
  TempDir dir;
  // Writes a folder that holds little more than a description and the list of refused units. The
  // description only has to be a valid one, so the joint's serves for any name.
  const auto write = [&](const std::string& name, std::vector<int64_t> refuse) {
    audio::ml::writeModelFolder(dir.path() / (name + ".mlmodelc"), {{"kind", "test-placeholder"}, {"refuse", refuse}},
                                parakeet::jointDescription({}), {});
  };
  // The integer values of cpuAndNeuralEngine and cpuAndGPU, as the placeholder's factory compares
  // them.
  const int64_t ane = 3, gpu = 1;
  write("aneRefused", {ane});
  write("bothRefused", {ane, gpu});
  const std::vector<MLComputeUnits> order{MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU};
  ::unsetenv("SPEECH_COREML_COMPUTE_UNITS");
  // The first option is refused and the second builds, and the second half of the returned pair
  // tells which option worked.
  EXPECT_EQ(ParakeetASRModel::loadCoreMLModelWithFallback("aneRefused", dir.path(), order).second,
            MLComputeUnits::cpuAndGPU);
  EXPECT_EQ(messageOf([&] { ParakeetASRModel::loadCoreMLModelWithFallback("bothRefused", dir.path(), order); }),
            "Failed to load model 'bothRefused': Failed to compile/load CoreML model (model weights do not fit the "
            "network: refused on these units)");
  // With no options nothing is tried, so there is no underlying error to report and the message
  // lists the empty set of options instead.
  EXPECT_EQ(messageOf([&] { ParakeetASRModel::loadCoreMLModelWithFallback("aneRefused", dir.path(), {}); }),
            "Failed to load model 'aneRefused': All compute-unit options failed: []");
  // The override replaces every attempt's units: on the CPU alone neither model is refused.
  ::setenv("SPEECH_COREML_COMPUTE_UNITS", " CPU\n", 1);
  // The pair still names the first option of the order, although the network was built for the
  // CPU. The spaces, capitals and line break in the variable's value show that it is trimmed and
  // read without regard to case.
  EXPECT_EQ(ParakeetASRModel::loadCoreMLModelWithFallback("bothRefused", dir.path(), order).second,
            MLComputeUnits::cpuAndNeuralEngine);
  ::unsetenv("SPEECH_COREML_COMPUTE_UNITS");
}

TEST(ParakeetRecogniser, AcceptedMelLengthsComeFromTheEncoderDescription) {
  registerPlaceholder();
  TempDir dir;
  using audio::ml::MLModelDescription;
  // Writes a model whose only input is the given feature, loads it and returns the lengths found.
  // Each call reuses the same folder, so it must overwrite the previous description.
  const auto lengths = [&](const audio::ml::MLFeatureDescription& mel) {
    MLModelDescription d;
    d.inputs = {mel};
    audio::ml::writeModelFolder(dir.path() / "e.mlmodelc", {{"kind", "test-placeholder"}}, d, {});
    return ParakeetASRModel::discoverSupportedMelLengths(*audio::ml::MLModel::load(dir.path() / "e.mlmodelc", {}));
  };
  const auto f16 = MLMultiArrayDataType::float16;
  // The shapes are listed as 500, 200 and the lengths come back in ascending order.
  EXPECT_EQ(lengths(audio::ml::enumeratedFeature("mel", f16, {{1, 128, 500}, {1, 128, 200}})),
            (std::vector<int64_t>{200, 500}));
  // A range is turned into a short list of lengths that lie inside it, not into each length it
  // allows.
  EXPECT_EQ(lengths(audio::ml::rangeFeature("mel", f16, {{1, 1}, {128, 128}, {1, 1500}})),
            (std::vector<int64_t>{100, 200, 300, 400, 500, 750, 1000, 1500}));
  // None of the usual lengths falls between 3500 and 4000, so the upper bound is the one length
  // left.
  EXPECT_EQ(lengths(audio::ml::rangeFeature("mel", f16, {{1, 1}, {128, 128}, {3500, 4000}})),
            (std::vector<int64_t>{4000}));
  // Here the upper bound is -1 and cannot serve as a length itself; starting from 2500, the result
  // is 3000.
  EXPECT_EQ(lengths(audio::ml::rangeFeature("mel", f16, {{1, 1}, {128, 128}, {2500, -1}})),
            (std::vector<int64_t>{3000}));
  EXPECT_EQ(lengths(audio::ml::fixedFeature("mel", f16, {1, 128, 750})), (std::vector<int64_t>{750}));
  // The length is read from the third dimension of an input called "mel". A shape of two
  // dimensions, or an input of another name as in the next check, gives the default list.
  EXPECT_EQ(lengths(audio::ml::fixedFeature("mel", f16, {128, 750})), ParakeetASRModel::defaultMelLengths());
  EXPECT_EQ(lengths(audio::ml::fixedFeature("audio", f16, {1, 128, 750})), ParakeetASRModel::defaultMelLengths());
}

TEST(ParakeetRecogniser, PadsWindowsToTheNextAcceptedLength) {
  ScriptedWindows model({100, 200, 300}, [](size_t) { return parakeet::TDTDecodeResult(); });
  auto mel = MLMultiArray::make({1, 128, 180}, MLMultiArrayDataType::float16);
  // Ones throughout, so that a zero in the result can only come from padding.
  for (int64_t i = 0; i < mel->count(); ++i) mel->data<tensor::float16_t>()[i] = 1.0f;
  // 180 frames go up to 200, the smallest accepted length that holds them, while the returned
  // length stays 180 so that the padding is not taken for speech.
  auto [padded, length] = model.padMelToSupportedShape(mel, 180);
  EXPECT_EQ(padded->shape(), (std::vector<int64_t>{1, 128, 200}));
  EXPECT_EQ(length, 180);
  // Flat indices 0 to 199 are the first mel band after padding: 179 is its last real frame, 180 to
  // 199 are filled in.
  EXPECT_EQ(padded->floatAt(179), 1.0f);
  EXPECT_EQ(padded->floatAt(180), 0.0f);
  EXPECT_EQ(padded->floatAt(199), 0.0f);
  auto long_ = MLMultiArray::make({1, 128, 320}, MLMultiArrayDataType::float16);
  // Marks the final frame of the first band. 320 exceeds the largest accepted length of 300, so
  // the first 20 frames are cut and frame 319 lands at index 299.
  long_->data<tensor::float16_t>()[319] = 2.0f;
  auto [cut, cutLength] = model.padMelToSupportedShape(long_, 320);
  EXPECT_EQ(cut->shape()[2], 300);
  EXPECT_EQ(cutLength, 300);
  EXPECT_EQ(cut->floatAt(299), 2.0f);  // the last frames are kept
}

TEST(ParakeetRecogniser, ShortWindowEncodersOverlapAndStitch) {
  // A 5-s encoder on 12 s: windows at 0, 250, 500, 750; the window at 750 reaches the end, so the
  // one at 1000 is skipped when 750 heard words and decoded when it heard none.
  for (bool lastHalfWayHears : {true, false}) {
    // At 100 frames a second, 12 s are 1200 frames, and call 3 is the window at 750. It is a
    // half-way window, so hearing nothing there brings no retry but lets the window at 1000 run as
    // a fifth call. Taking the call number modulo 3 keeps ids inside the vocabulary.
    ScriptedWindows model({500}, [&](size_t call) {
      if (call == 3 && !lastHalfWayHears) return parakeet::TDTDecodeResult();
      return tokens({static_cast<int64_t>(call % 3)}, {10});
    });
    model.transcribeAudio(noise(16000 * 12, 3), 16000, std::nullopt);
    EXPECT_EQ(model.calls.size(), lastHalfWayHears ? 4u : 5u);
    for (const auto& c : model.calls) EXPECT_LE(c.frames, 500);
  }
  // 501 frames is no short-window encoder: three windows, no overlap.
  ScriptedWindows wide({501}, [](size_t) { return tokens({0}, {1}); });
  // The windows start at 0, 501 and 1002, and each adds its own "one" because there is no shared
  // stretch in which words could be merged.
  EXPECT_EQ(wide.transcribeAudio(noise(16000 * 12, 3), 16000, std::nullopt), "one one one");
  EXPECT_EQ(wide.calls.size(), 3u);
}

TEST(ParakeetRecogniser, SilentPrimaryWindowsAreRetriedOverALongerContext) {
  // Every first decoding of a primary window hears nothing; retries hear a word.
  ScriptedWindows model(
      {500}, [&](size_t call) { return call == 0 || call == 3 ? parakeet::TDTDecodeResult() : tokens({1}, {5}); });
  // Retries take call numbers too: call 1 repeats the window at 0 and call 2 is the window at 250,
  // so call 3 is the first decoding of the window at 500.
  model.transcribeAudio(noise(16000 * 12, 4), 16000, std::nullopt);
  // 0 (empty) → retry; 250; 500 (empty) → retry; 750 ends the audio.
  ASSERT_EQ(model.calls.size(), 6u);
  EXPECT_NE(model.calls[0].firstValue, model.calls[1].firstValue);  // normalised over the context instead

  // Half-way windows and silence are never retried.
  ScriptedWindows quiet({500}, [](size_t) { return parakeet::TDTDecodeResult(); });
  quiet.transcribeAudio(std::vector<float>(16000 * 12, 0.0f), 16000, std::nullopt);
  // One call for each start 0, 250, 500, 750 and 1000. The primary windows at 0, 500 and 1000 are
  // not repeated, because the samples are all zero.
  EXPECT_EQ(quiet.calls.size(), 5u);
  EXPECT_EQ(quiet.lastConfidence(), 0.0f);
}

TEST(ParakeetRecogniser, InputShorterThanAHopHasNoWindows) {
  ScriptedWindows model({3000}, [](size_t) { return tokens({0}, {0}); });
  // 100 samples are fewer than one hop of 160 (0.01 s at 16 kHz), so there is no full frame to
  // decode and the script is not called.
  EXPECT_EQ(model.transcribeAudio(noise(100, 1), 16000, std::nullopt), "");
  EXPECT_TRUE(model.calls.empty());
  EXPECT_EQ(model.lastConfidence(), 0.0f);
  // The list must be present although it is empty; the assertion also guards the dereference that
  // follows.
  ASSERT_TRUE(model.lastWordConfidences());
  EXPECT_TRUE(model.lastWordConfidences()->empty());
}

TEST(ParakeetRecogniser, TranscriptLanguagesAreSpeechLanguageNames) {
  struct Case {
    std::string text;
    // Lower-case English names, not codes such as "de"; an empty transcript has no language at
    // all.
    std::optional<std::string> language;
  } cases[] = {
      {"", std::nullopt},
      {"\u4eca\u5929\u7684\u5929\u6c23\u975e\u5e38\u597d\uff0c\u6211\u5011\u53bb\u516c\u5712\u6563\u6b65\u5427\u3002",
       "chinese"},
      {"Dit is een zin in het Nederlands en die wordt goed herkend door de taalherkenning.", "english"},
      {"Das Wetter ist heute sehr sch\u00f6n und wir gehen im Park spazieren.", "german"},
  };
  for (const auto& c : cases) {
    // Replaces transcribeAudio with a fixed text, so that transcribeWithLanguage is tested for its
    // language detection alone. The window script can be null because no window is decoded, and
    // the noise passed in below has no effect on the result.
    class Fixed : public ScriptedWindows {
     public:
      explicit Fixed(std::string text) : ScriptedWindows({3000}, nullptr), text_(std::move(text)) {}
      std::string transcribeAudio(const std::vector<float>&, int64_t, const std::optional<std::string>&) override {
        return text_;
      }
      std::string text_;
    } model(c.text);
    const auto r = model.transcribeWithLanguage(noise(1600, 1), 16000, std::nullopt);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.language, c.language) << c.text;
  }
}
