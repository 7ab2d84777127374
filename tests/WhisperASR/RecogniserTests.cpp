// The Whisper recogniser on a tiny converted model: staging and its error texts, the tokenizer
// fetched from a hub on 127.0.0.1, and the transcription entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/CoreML/MLModel.h"
#include "Tensor/Ops.h"
#include "WhisperASR/Networks/WhisperPrefillTable.h"
#include "WhisperASR/WhisperASRModel.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Platform/Hub/LoopbackServer.h"
#include "tests/WhisperASR/TinyWhisper.h"

namespace fs = std::filesystem;
using testhub::LoopbackServer;
using testhub::Request;
using testhub::Response;
using whisper::WhisperASRModel;

namespace {

// One progress callback as the tests record it. Equality allows 1e-9 on the fraction, so values
// computed in floating point still match the literals, while the status text must match exactly.
struct Report {
  double fraction;
  std::string status;
  bool operator==(const Report& o) const { return std::abs(fraction - o.fraction) < 1e-9 && status == o.status; }
};

// Returns the whole content as one string. A file that cannot be opened gives an empty string
// rather than an error, because the iterator of a failed stream equals the end iterator at once.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The failure text of `f`, or "(no failure)".
template <typename F>
std::string failureOf(F&& f) {
  // Only exceptions derived from std::exception become text; anything else passes through to the
  // test. A call that does not throw yields "(no failure)", so a missing error shows up as a text
  // mismatch.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// The converted model is built once for the suite and treated as read-only. Tests delete and
// overwrite model files, so each works on copies that folder() makes inside its own dir_.
class WhisperRecogniser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time from writing into, or removing,
    // each other's model.
    converted_ = new fs::path(fs::temp_directory_path() / ("whisper-recogniser-" + std::to_string(::getpid())));
    testwhisper::writeConvertedModel(*converted_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*converted_);
    delete converted_;
  }
  void SetUp() override {
    // These variables steer the hub address and the token, and they are process-wide. Clearing
    // them before and after each test keeps the user's own settings out and stops one test's
    // values from reaching the next.
    for (const char* v : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HF_ENDPOINT"}) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  // A copy of the converted model; with a (zero) prefill table it holds every checked file.
  fs::path folder(bool withPrefill) const {
    // The name depends only on the flag, so two calls with the same flag in one test aim at the
    // same folder. The copy does not overwrite, so a second call fails on the existing files
    // unless the folder was removed first.
    const fs::path f = dir_.path() / (withPrefill ? "complete" : "plain");
    fs::copy(*converted_, f, fs::copy_options::recursive);
    if (withPrefill) {
      whisper::WhisperPrefillTable t;
      t.languages = {testwhisper::kEnglish, testwhisper::kGerman};
      t.tasks = {0};
      // Keys and values share one array of zeros. The tests using this table check how the folder
      // loads, not what the prefill makes the decoder say.
      t.keys = t.values = tensor::zeros({2, 128, 3}, tensor::float32);
      whisper::writePrefillTable(f / "TextDecoderContextPrefill.mlmodelc", t);
    }
    return f;
  }
  // The handler holds a pointer to the fixture and appends to reports_, so it must not outlive the
  // test, and a test that loads twice has to clear the list in between.
  WhisperASRModel::ProgressHandler recorder() {
    return [this](double f, const std::string& s) { reports_.push_back({f, s}); };
  }
  static inline fs::path* converted_ = nullptr;
  fixtures::TempDir dir_;
  std::vector<Report> reports_;
};

}  // namespace

TEST_F(WhisperRecogniser, StagesOfflineFoldersWithAndWithoutThePrefill) {
  const fs::path complete = folder(true);
  auto model = WhisperASRModel::fromPretrained("tiny", complete, true, {}, recorder());
  EXPECT_TRUE(model->runtime().hasPrefill());
  // Order and count matter here as well as the texts. The tokenizer status is reported even though
  // the folder already holds its tokenizer files.
  EXPECT_EQ(reports_, (std::vector<Report>{{0.0, "Preparing Whisper CoreML bundle..."},
                                           {0.75, "Using cached Whisper CoreML bundle"},
                                           {0.85, "Downloading Whisper tokenizer..."},
                                           {0.9, "Loading Whisper CoreML runtime..."},
                                           {1.0, "Model loaded"}}));
  // Without the prefill the folder is staged through the downloader's offline check and runs on
  // the step-by-step prompt.
  reports_.clear();
  const fs::path plain = folder(false);
  model = WhisperASRModel::fromPretrained("tiny", plain, true, {}, recorder());
  EXPECT_FALSE(model->runtime().hasPrefill());
  // Stops the test before reports_[1] is read from a list that is too short. That entry has the
  // same fraction, 0.75, as in the complete case, so only its text tells which staging path ran.
  ASSERT_GE(reports_.size(), 2u);
  EXPECT_EQ(reports_[1], (Report{0.75, "Downloading Whisper CoreML bundle..."}));
  EXPECT_NO_THROW(WhisperASRModel::fromDirectory(plain, "staged"));
}

TEST_F(WhisperRecogniser, LoadingFailuresNameTheirCause) {
  const fs::path f = folder(false);
  fs::remove(f / "tokenizer_config.json");
  // A local folder names what it lacks, not a download that failed nor the hub's tokenizer.
  EXPECT_EQ(failureOf([&] { WhisperASRModel::fromPretrained("tiny", f, true); }),
            "Failed to load model 'tiny': the folder " + f.string() +
                " is not a complete Whisper model (it lacks tokenizer_config.json)");
  // The same folder through the other entry gives a general text that does not list the files.
  EXPECT_EQ(failureOf([&] { WhisperASRModel::fromDirectory(f, "staged"); }),
            "Failed to load model 'staged': Incomplete staged Whisper bundle");
  // Puts the deleted file back, so that the emptied generation_config.json is the only thing wrong
  // in the next check.
  std::ofstream(f / "tokenizer_config.json") << "{}";
  std::ofstream(f / "generation_config.json").flush();  // an empty checked file counts as missing
  EXPECT_EQ(failureOf([&] { WhisperASRModel::fromDirectory(f, "staged"); }),
            "Failed to load model 'staged': Incomplete staged Whisper bundle");
  fs::remove_all(dir_.path() / "complete");
  const fs::path broken = folder(true);
  // The file is present and not empty, so the folder passes the completeness check and the failure
  // comes from building the runtime. The search from position 0 makes this a prefix test, leaving
  // the detail in the parentheses open; "(no failure)" would give npos, not 0.
  std::ofstream(broken / "TextDecoder.mlmodelc" / "model.json") << "{}";
  EXPECT_EQ(failureOf([&] {
              WhisperASRModel::fromPretrained("tiny", broken, true);
            }).rfind("Failed to load model 'tiny': Failed to initialize native Whisper runtime (", 0),
            0u);
  fs::remove_all(broken);
  // An empty folder lists all the required entries in a fixed order. The prefill table is absent
  // too but is not named, since a folder without it still loads.
  fs::create_directories(broken);
  EXPECT_EQ(failureOf([&] { WhisperASRModel::fromPretrained("tiny", broken, true); }),
            "Failed to load model 'tiny': the folder " + broken.string() +
                " is not a complete Whisper model (it lacks MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, "
                "TextDecoder.mlmodelc, generation_config.json, tokenizer.json, tokenizer_config.json)");
}

TEST_F(WhisperRecogniser, FetchesTheMissingTokenizerFilesFromTheHub) {
  const fs::path f = folder(false);
  // Kept in memory before the file is deleted, both to serve it and to compare the download with
  // it.
  const std::string tokenizer = readFile(f / "tokenizer.json");
  fs::remove(f / "tokenizer.json");
  fs::remove(f / "tokenizer_config.json");
  std::map<std::string, Response> files = {
      {"/openai/whisper-large-v3/resolve/main/tokenizer.json", {200, tokenizer}},
      {"/openai/whisper-large-v3/resolve/main/tokenizer_config.json", {200, "{}"}}};
  // The handler holds `files` by reference, so the later erasing and replacing of entries changes
  // what the running server answers. Targets that are not in the map get a 404.
  LoopbackServer server([&](const Request& r) {
    const auto found = files.find(r.target);
    return found == files.end() ? Response{404, ""} : found->second;
  });
  ASSERT_TRUE(server.ok());
  // The endpoint ends in a slash on purpose. If it were joined as it stands, the target would
  // start with two slashes, miss the map and get a 404.
  setenv("HF_ENDPOINT", (server.base() + "/").c_str(), 1);
  // The blanks and the line break around the token have to be trimmed, as the header check below
  // expects exactly "Bearer hub-secret".
  setenv("HF_TOKEN", "  hub-secret \n", 1);
  std::vector<double> progress;
  whisper::ensureTokenizer(f, false, {}, [&](double p) { progress.push_back(p); });
  // Two files are missing, so progress is 1/2 after the first and 2/2 after the second.
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(readFile(f / "tokenizer.json"), tokenizer);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/openai/whisper-large-v3/resolve/main/tokenizer.json");
  EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer hub-secret");
  EXPECT_NO_THROW(WhisperASRModel::fromDirectory(f, "staged"));
  // Present files are not fetched again; a blank HF_TOKEN sends no token at all.
  fs::remove(f / "tokenizer_config.json");
  // A HF_TOKEN that is set wins even when blank: the value in the second variable must not be sent
  // in its place.
  setenv("HF_TOKEN", " ", 1);
  setenv("HUGGING_FACE_HUB_TOKEN", "other", 1);
  whisper::ensureTokenizer(f, false, {}, {});
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].target, "/openai/whisper-large-v3/resolve/main/tokenizer_config.json");
  EXPECT_EQ(server.requests()[2].headers.count("authorization"), 0u);

  // Refusals: an HTTP error, a token with a line break (nothing sent), a hub that is not https.
  fs::remove(f / "tokenizer_config.json");
  files.erase("/openai/whisper-large-v3/resolve/main/tokenizer_config.json");
  const auto fetch = [&] { whisper::ensureTokenizer(f, false, {}, {}); };
  EXPECT_EQ(failureOf(fetch), "Failed to load model 'openai/whisper-large-v3': tokenizer_config.json: HTTP 404");
  EXPECT_FALSE(fs::exists(f / "tokenizer_config.json"));
  // 64 << 20 is 67108864 bytes; one more byte is the smallest body over the limit.
  files["/openai/whisper-large-v3/resolve/main/tokenizer_config.json"] = {200, std::string((64 << 20) + 1, ' ')};
  EXPECT_EQ(failureOf(fetch),
            "Failed to load model 'openai/whisper-large-v3': tokenizer_config.json: larger than 64 MiB, not kept");
  EXPECT_FALSE(fs::exists(f / "tokenizer_config.json"));
  // A refused download must also leave no partly written file under a temporary dot name.
  for (const auto& entry : fs::directory_iterator(f))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tokenizer_config")) << entry.path();
  // With the entry gone, a request would end in HTTP 404. Getting the token's message instead,
  // with the request count unchanged, shows that the token is checked before anything is sent.
  files.erase("/openai/whisper-large-v3/resolve/main/tokenizer_config.json");
  setenv("HF_TOKEN", "abc\r\nX-Other: 1", 1);
  const size_t sent = server.requests().size();
  EXPECT_EQ(failureOf(fetch), "Failed to load model 'openai/whisper-large-v3': The hub token holds a line break");
  EXPECT_EQ(server.requests().size(), sent);
  // The token has to go first, or its line break could be what fails instead of the address.
  unsetenv("HF_TOKEN");
  setenv("HF_ENDPOINT", "http://hub.example.org", 1);
  EXPECT_EQ(failureOf(fetch),
            "Failed to load model 'openai/whisper-large-v3': Invalid tokenizer URL for "
            "tokenizer_config.json");
}

TEST_F(WhisperRecogniser, TranscribesDeterministicallyAndReportsRuntimeFailures) {
  auto model = WhisperASRModel::fromDirectory(folder(false), "tiny");
  // A fixed seed gives the same three seconds of quiet noise on each run.
  std::mt19937 gen(1);
  std::normal_distribution<float> d(0, 0.1f);
  std::vector<float> audio(16000 * 3);
  for (auto& v : audio) v = d(gen);
  const auto a = model->transcribeWithLanguageAsync(audio, 16000, std::nullopt);
  const auto b = model->transcribeWithLanguageAsync(audio, 16000, " \t");
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.language, b.language);  // a blank hint is no hint: both detected
  ASSERT_TRUE(a.language);
  EXPECT_EQ(a.confidence, 0.0f);
  EXPECT_FALSE(a.words);

  // A decoder that fails: the failing entry reports it, the never-failing one gives empty text.
  audio::ml::NetworkRegistry::add("test-failing-whisper-decoder", [](const audio::ml::NetworkContext&) {
    // The factory is registered under a kind name, and the model folder written below selects it
    // through its "kind" entry. Loading therefore succeeds and the error appears only at the first
    // prediction.
    struct Failing : audio::ml::CompiledNetwork {
      std::map<std::string, tensor::Array> predict(const std::map<std::string, tensor::Array>&) const override {
        throw std::runtime_error("decoder out of order");
      }
    };
    return std::unique_ptr<audio::ml::CompiledNetwork>(new Failing);
  });
  const fs::path f = dir_.path() / "plain";
  // The description has to be read before the decoder folder is removed. Reusing it gives the
  // failing network the same declared inputs and outputs as the real decoder.
  const auto description =
      audio::ml::MLModel::load(f / "TextDecoder.mlmodelc",
                               {audio::ml::MLComputeUnits::cpuOnly, audio::ml::MLComputePrecision::float32})
          ->modelDescription();
  fs::remove_all(f / "TextDecoder.mlmodelc");
  audio::ml::writeModelFolder(f / "TextDecoder.mlmodelc", {{"kind", "test-failing-whisper-decoder"}}, description,
                              {{"unused", tensor::zeros({1}, tensor::float32)}});
  auto failing = WhisperASRModel::fromDirectory(f, "tiny");
  EXPECT_EQ(failureOf([&] { failing->transcribeWithLanguageAsync(audio, 16000, "en"); }),
            "prediction failed: decoder out of order");
  // The same error is swallowed by this entry: the text is empty, and the language stays unset
  // even though "en" was passed in.
  const auto empty = failing->transcribeWithLanguage(audio, 16000, "en");
  EXPECT_EQ(empty.text, "");
  EXPECT_FALSE(empty.language);
}
