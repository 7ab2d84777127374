// The compiled-model runtime: folder descriptions, feature checks, the compute-unit override and
// the loader's log and fast-load warning.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/CoreML/CoreMLComputeUnitsResolver.h"
#include "AudioCommon/CoreML/CoreMLLoader.h"
#include "AudioCommon/CoreML/MLModel.h"
#include "Tensor/Ops.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/ThrownError.h"

namespace fs = std::filesystem;
using audio::CoreMLComputeUnitsResolver;
using audio::ml::MLComputeUnits;
using audio::ml::MLDictionaryFeatureProvider;
using audio::ml::MLModel;
using audio::ml::MLMultiArray;
using audio::ml::MLMultiArrayDataType;

namespace {

// y = x · scale, with "scale" [n] from the folder's weights and a row count from its sizes.
class Scale : public audio::ml::CompiledNetwork {
 public:
  // The map's at() throws std::out_of_range when "scale" is absent. The loading test at the end of
  // LoadingRefusesWhatIsNotAModelOfThisRuntime depends on that exception's text reaching the
  // caller.
  explicit Scale(const audio::ml::NetworkContext& c) : scale_(c.weights.at("scale")) {}
  std::map<std::string, tensor::Array> predict(const std::map<std::string, tensor::Array>& in) const override {
    // Widening x to float32 first gives y the type its description declares. The product
    // broadcasts, so an [n, 3] input is scaled column by column by the three weights.
    return {{"y", tensor::astype(in.at("x"), tensor::float32) * scale_}};
  }

 private:
  tensor::Array scale_;
};

// Registers the network kind, then writes a folder naming it, so a caller can load the returned
// path at once. The input takes 1 to 4 rows of exactly 3 columns; the prediction and loading tests
// are built around those limits.
fs::path writeScaleModel(const fs::path& folder) {
  // The registered name must equal the "kind" written into the folder below. More than one test
  // calls this helper, so the same name may be added again within one process.
  audio::ml::NetworkRegistry::add("test-scale", [](const audio::ml::NetworkContext& c) {
    return std::unique_ptr<audio::ml::CompiledNetwork>(new Scale(c));
  });
  audio::ml::MLModelDescription d;
  d.inputs = {audio::ml::rangeFeature("x", MLMultiArrayDataType::float16, {{1, 4}, {3, 3}})};
  d.outputs = {audio::ml::fixedFeature("y", MLMultiArrayDataType::float32, {1, 3})};
  // Three different weights make a mixed-up column visible: an input of 1 gives 1, 2 or 3
  // depending on its column.
  audio::ml::writeModelFolder(folder, {{"kind", "test-scale"}}, d,
                              {{"scale", tensor::Array::fromVector(std::vector<float>{1, 2, 3}, {3})}});
  return folder;
}

// Returns a marker text when nothing was thrown, so a missing error shows up as an ordinary string
// mismatch in the caller's EXPECT_EQ. An exception not derived from std::exception passes through.
std::string messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(CoreMLComputeUnits, TheOverrideAcceptsExactNamesOnly) {
  // Surrounding white space and letter case are ignored, so " ANE\n" is accepted. Separators and
  // extra characters are not: "cpu_only" and "gpu2" give nullopt, as does an empty value.
  struct Case {
    const char* value;
    std::optional<MLComputeUnits> units;
  } cases[] = {
      {" ANE\n", MLComputeUnits::cpuAndNeuralEngine},
      {"NeuralEngine", MLComputeUnits::cpuAndNeuralEngine},
      {"CPUandGPU", MLComputeUnits::cpuAndGPU},
      {"gpu", MLComputeUnits::cpuAndGPU},
      {"cpuonly", MLComputeUnits::cpuOnly},
      {"All", MLComputeUnits::all},
      {"neural-engine", std::nullopt},
      {"cpu_only", std::nullopt},
      {"gpu2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CoreMLComputeUnitsResolver::parse(c.value), c.units) << c.value;
  // A value outside the named units must still be printable, so both naming functions put its
  // number in the text.
  EXPECT_EQ(CoreMLComputeUnitsResolver::shortName(static_cast<MLComputeUnits>(7)), "unknown(7)");
  EXPECT_EQ(audio::CoreMLLoader::describe(static_cast<MLComputeUnits>(7)), "unknown(7)");
  EXPECT_EQ(CoreMLComputeUnitsResolver::shortName(MLComputeUnits::cpuAndNeuralEngine), "ane");

  ::setenv(CoreMLComputeUnitsResolver::envKey, "cpu", 1);
  // A readable override wins over the units the caller asked for.
  EXPECT_EQ(CoreMLComputeUnitsResolver::resolved(MLComputeUnits::cpuAndNeuralEngine), MLComputeUnits::cpuOnly);
  ::setenv(CoreMLComputeUnitsResolver::envKey, "bogus", 1);
  // An unreadable override is ignored and the caller's units stand. The variable is removed
  // afterwards because the environment is shared by the tests of this process.
  EXPECT_EQ(CoreMLComputeUnitsResolver::resolved(MLComputeUnits::cpuAndGPU), MLComputeUnits::cpuAndGPU);
  ::unsetenv(CoreMLComputeUnitsResolver::envKey);
  EXPECT_EQ(CoreMLComputeUnitsResolver::resolved(MLComputeUnits::cpuAndNeuralEngine),
            MLComputeUnits::cpuAndNeuralEngine);
}

TEST(CoreMLRuntime, PredictsAfterCheckingEveryInput) {
  fixtures::TempDir dir;
  auto model = MLModel::load(writeScaleModel(dir.path() / "scale.mlmodelc"), {});
  auto x = MLMultiArray::make({2, 3}, MLMultiArrayDataType::float16);
  // Elements are numbered row by row, so index 5 holds the value 5 in row 1, column 2.
  for (int i = 0; i < 6; ++i) x->data<tensor::float16_t>()[i] = static_cast<tensor::float16_t>(i);
  // The provider holds the same shared array as x, which lets the later write to x reach the
  // second prediction.
  MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}});
  auto y = model->prediction(input)->multiArray("y");
  ASSERT_EQ(y->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(y->shape(), (std::vector<int64_t>{2, 3}));
  // 5 times the third weight, 3, is 15.
  EXPECT_EQ(y->floatAt(5), 15.0f);
  // Inputs are read afresh: the same provider after its array is rewritten.
  x->data<tensor::float16_t>()[5] = static_cast<tensor::float16_t>(1.0f);
  // Element 5 is now 1, so the result is 1 · 3 = 3. A value kept from the first prediction would
  // give 15 again.
  EXPECT_EQ(model->prediction(input)->multiArray("y")->floatAt(5), 3.0f);

  // Each row breaks one rule of the input: presence, element type, range and number of dimensions.
  // Five rows exceed the limit of 4, and the whole message is compared, so the texts are part of
  // the contract.
  struct Case {
    std::map<std::string, std::shared_ptr<MLMultiArray>> arrays;
    std::string message;
  } cases[] = {
      {{}, "feature 'x': required input not given"},
      {{{"x", MLMultiArray::make({2, 3}, MLMultiArrayDataType::float32)}},
       "feature 'x': is float32, the model takes float16"},
      {{{"x", MLMultiArray::make({5, 3}, MLMultiArrayDataType::float16)}},
       "feature 'x': dimension 0 of shape [5, 3] is outside its range"},
      {{{"x", MLMultiArray::make({2, 3, 1}, MLMultiArrayDataType::float16)}},
       "feature 'x': shape [2, 3, 1] has 3 dimensions, not 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(messageOf([&] { model->prediction(MLDictionaryFeatureProvider(c.arrays)); }), c.message);
}

TEST(CoreMLRuntime, LoadingRefusesWhatIsNotAModelOfThisRuntime) {
  fixtures::TempDir dir;
  writeScaleModel(dir.path() / "scale.mlmodelc");
  // Builds a folder that is broken in a chosen way and returns its path. An empty description
  // leaves model.json out altogether.
  const auto folder = [&](const std::string& name, const std::string& description) {
    fs::create_directories(dir.path() / name);
    // The temporary stream closes at the end of the statement, so the text is on disk before any
    // load reads it.
    if (!description.empty()) std::ofstream(dir.path() / name / "model.json") << description;
    return dir.path() / name;
  };
  const std::string tail = " (convert the checkpoint with the converters in tools/)";
  // The folders are created while this table is initialised, before the first load. The last row
  // has both an unregistered network kind and a bad data_type, and expects the data_type error:
  // the description has to be read before the kind is looked up.
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir.path() / "none.mlmodelc", "no compiled model at " + (dir / "none.mlmodelc")},
      {folder("apple.mlmodelc", ""),
       "not a compiled model of this runtime at " + (dir / "apple.mlmodelc") + ": no model.json" + tail},
      {folder("json.mlmodelc", "[1]"), "not a compiled model of this runtime at " + (dir / "json.mlmodelc") +
                                           ": model.json is not a JSON object" + tail},
      {folder("newer.mlmodelc", R"({"format":"sv-mlmodelc","format_version":9,"network":{"kind":"x"}})"),
       "not a compiled model of this runtime at " + (dir / "newer.mlmodelc") + ": unsupported format_version" + tail},
      {folder("kind.mlmodelc",
              R"({"format":"sv-mlmodelc","format_version":1,"network":{"kind":"x"},"inputs":[],"outputs":[]})"),
       "network kind 'x' is not part of this build"},
      {folder(
           "feature.mlmodelc",
           R"({"format":"sv-mlmodelc","format_version":1,"network":{"kind":"x"},"inputs":[{"name":"a","data_type":"int8","shape":[1]}],"outputs":[]})"),
       "not a compiled model of this runtime at " + (dir / "feature.mlmodelc") +
           ": feature 'a' has no known data_type" + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf([&] { MLModel::load(c.path, {}); }), c.message);
  // With the weights file gone, the description and the kind are still good. The failure then
  // comes from Scale's constructor, whose at() finds no "scale", and the loader puts its own words
  // before that text.
  fs::remove(dir.path() / "scale.mlmodelc" / "weights.safetensors");
  EXPECT_EQ(messageOf([&] { MLModel::load(dir.path() / "scale.mlmodelc", {}); }),
            "model weights do not fit the network: map::at");
}

TEST(CoreMLRuntime, DescriptionsRoundTripThroughTheFolderJson) {
  audio::ml::MLModelDescription d;
  // The two inputs cover different kinds of constraint: a list of allowed shapes and a range per
  // dimension. An upper bound of -1 means the dimension has no limit.
  d.inputs = {audio::ml::enumeratedFeature("a", MLMultiArrayDataType::int32, {{1, 2}, {1, 4}}),
              audio::ml::rangeFeature("b", MLMultiArrayDataType::float16, {{1, 1}, {2, -1}})};
  d.outputs = {audio::ml::fixedFeature("c", MLMultiArrayDataType::float32, {3})};
  d.metadata["author"] = "tests";
  const auto back = audio::ml::MLModelDescription::fromJson(d.toJson());
  // Comparing the JSON of both sides covers the whole description, metadata included, as far as
  // toJson writes it.
  EXPECT_EQ(back.toJson(), d.toJson());
  const auto& b = *back.input("b")->multiArrayConstraint;
  // refusal() gives a reason when a shape is not allowed, so false means accepted. A million
  // passes the open bound, while 1 in the next line is below the minimum of 2.
  EXPECT_FALSE(b.refusal({1, 1000000}));
  EXPECT_TRUE(b.refusal({1, 1}));
  // [1, 3] lies between the listed [1, 2] and [1, 4], but a list of shapes is not a range.
  EXPECT_TRUE(back.input("a")->multiArrayConstraint->refusal({1, 3}));
  EXPECT_FALSE(back.output("c")->multiArrayConstraint->refusal({3}));
}

// Clocks that make every load take 1 ms or 100 ms, whatever the machine is doing.
template <int Milliseconds>
std::chrono::steady_clock::time_point steppingClock() {
  // Each instantiation of the template has its own counter, and each reading moves it by one. Two
  // successive readings therefore differ by exactly Milliseconds, which makes the measured load
  // time independent of the real one.
  static std::atomic<int64_t> ticks{0};
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(Milliseconds * ticks.fetch_add(1)));
}

TEST(CoreMLLoader, LogsEachLoadAndWarnsOncePerNameAboutFastNeuralEngineLoads) {
  fixtures::TempDir dir;
  const fs::path url = writeScaleModel(dir.path() / "Decoder.mlmodelc");
  // The names already warned about outlive a single load, so they are cleared here to keep earlier
  // tests from silencing the first warning.
  audio::CoreMLLoader::resetWarningState();
  audio::CoreMLLoader::setClock(&steppingClock<1>);
  // Loads the same folder with the given units and returns what went to stderr, so each call below
  // sees the lines of its own load only.
  const auto loadAndLog = [&](MLComputeUnits units) {
    ::testing::internal::CaptureStderr();
    audio::ml::MLModelConfiguration c;
    c.computeUnits = units;
    audio::CoreMLLoader::load(url, c);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string first = loadAndLog(MLComputeUnits::cpuAndNeuralEngine);
  // Two different lines are looked for: "CoreML loaded Decoder" is the plain log, "CoreML model
  // 'Decoder'" is the warning. Later checks search for the second alone.
  EXPECT_NE(first.find("CoreML loaded Decoder in "), std::string::npos);
  EXPECT_NE(first.find("(units=cpuAndNeuralEngine)"), std::string::npos);
  EXPECT_NE(first.find("CoreML model 'Decoder' loaded in "), std::string::npos);  // a tiny model loads fast
  EXPECT_EQ(loadAndLog(MLComputeUnits::cpuAndNeuralEngine).find("CoreML model 'Decoder'"), std::string::npos);
  EXPECT_EQ(loadAndLog(MLComputeUnits::cpuOnly).find("CoreML model 'Decoder'"), std::string::npos);
  // Without this reset the next load would be silent because Decoder was already warned about, and
  // the slow clock would prove nothing.
  audio::CoreMLLoader::resetWarningState();
  audio::CoreMLLoader::setClock(&steppingClock<100>);  // slower than the warning's threshold: none
  EXPECT_EQ(loadAndLog(MLComputeUnits::all).find("CoreML model 'Decoder'"), std::string::npos);
  audio::CoreMLLoader::setClock(&steppingClock<1>);
  // There was no reset since the slow load, so this warning also shows that a load without a
  // warning does not use up the name's single one.
  EXPECT_NE(loadAndLog(MLComputeUnits::all).find("CoreML model 'Decoder'"), std::string::npos);
  audio::CoreMLLoader::setClock(nullptr);

  ::setenv(CoreMLComputeUnitsResolver::envKey, "gpu", 1);
  audio::ml::MLModelConfiguration c;
  c.computeUnits = MLComputeUnits::all;
  ::testing::internal::CaptureStderr();
  // The configuration is passed as a variable because load writes the overridden units back into
  // it. The explicit name takes the place of the folder's in the log.
  audio::CoreMLLoader::load(url, c, std::string("named"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::unsetenv(CoreMLComputeUnitsResolver::envKey);
  EXPECT_EQ(c.computeUnits, MLComputeUnits::cpuAndGPU);  // the units actually used
  EXPECT_NE(log.find("CoreML loaded named in"), std::string::npos);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(testsupport::thrownKind<audio::AudioModelError>(
                [&] { audio::CoreMLLoader::load(dir.path() / "missing.mlmodelc", MLComputeUnits::all); }),
            audio::AudioModelError::Case::compiledModelNotFound);
  // A load that fails leaves neither the log line nor the warning behind.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}
