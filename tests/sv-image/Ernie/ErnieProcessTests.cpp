// The ERNIE family end to end through the real sv-image process, on generated small models.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "tests/Platform/System/ProcessProbe.h"
#include "tests/sv-image/EngineProcess.h"
#include "tools/ErnieDemoModel/DemoModel.h"

namespace svimage {
namespace {

using nlohmann::json;
using testing::EngineProcess;
namespace fs = std::filesystem;

// Each model variant is written on first use and kept for the rest of the suite.
class ErnieProcess : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run side by side out of each other's
  // files, and the removal clears what an earlier process with the same id left behind.
  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("ernie-process-" + std::to_string(getpid()));
    fs::remove_all(root);
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  // "bf16", or "q<bits>" for packed layers.
  static fs::path model(const std::string& variant) {
    const fs::path dir = root / variant;
    // The vae folder is the mark of a model already written. Later tests in this process use the
    // same copy, so a test that changes weight files has to write its own model under `folder`.
    if (!fs::exists(dir / "vae")) {
      ernie::demo::DemoModelSpec spec;
      // "q8" loses its first letter and gives 8 bits, "q4" gives 4, and "bf16" is 0, which means
      // unpacked. Any other name without a digit after its first letter makes std::stoi throw.
      spec.bits = variant == "bf16" ? 0 : std::stoi(variant.substr(1));
      ernie::demo::writeDemoModel(dir.string(), spec);
    }
    return dir;
  }

  void SetUp() override {
    // The running test's name gives each test its own folder, so the same file name in two tests
    // does not meet. The folder lies under `root` and goes with it at the end of the suite.
    folder = root / ("run-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(folder);
  }

  std::string path(const std::string& name) const { return (folder / name).string(); }

  // Reads the ready event itself, so the next event a caller reads belongs to its first request.
  // The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value. For an engine that should refuse to start, build an EngineProcess directly.
  std::unique_ptr<EngineProcess> start(json config, std::vector<std::string> extra = {},
                                       const std::vector<std::string>& unset = {}) {
    config["family"] = "ernie-image-turbo";
    // Only a missing key is filled in, so a test's own models_dir stays and the shared bf16 model
    // is not written for it.
    if (!config.contains("models_dir")) config["models_dir"] = model("bf16").string();
    std::vector<std::string> args = {"--config", config.dump()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto engine = std::make_unique<EngineProcess>(SV_IMAGE_PATH, args, std::map<std::string, std::string>{}, unset);
    json ready = engine->readEvent();
    EXPECT_EQ(ready.value("event", ""), "ready") << ready.dump() << engine->errorOutput();
    return engine;
  }

  // No "steps" key is set here: a request without one in `extra` runs with the step count of the
  // engine's configuration.
  static json gen(const std::string& id, const std::string& out, json extra = json::object()) {
    json r = {{"op", "gen"},  {"id", id}, {"prompt", "a red cube on the sand"}, {"out", out}, {"width", 64},
              {"height", 64}, {"seed", 7}};
    // update replaces keys that are already there, so {"width", 40} in `extra` wins over the 64
    // above.
    r.update(extra);
    return r;
  }

  static std::vector<std::string> runToEnd(EngineProcess& engine, json* last = nullptr) {
    return testing::requestEvents(engine, last);
  }

  // `root` is static because gtest builds a new fixture object for each test, while the models
  // have to outlast them; `folder` belongs to one test.
  static inline fs::path root;
  fs::path folder;
};

TEST_F(ErnieProcess, EventSequencesForOneAndSeveralSteps) {
  struct Case {
    int steps;
    bool preview;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {1, false, {"step 1/1", "done"}},
      {1, true, {"step 1/1", "preview 1", "done"}},
      {3, false, {"step 1/3", "step 2/3", "step 3/3", "done"}},
      {3, true, {"step 1/3", "preview 1", "step 2/3", "preview 2", "step 3/3", "preview 3", "done"}},
  };
  auto engine = start({});
  int n = 0;
  // One engine serves all the cases in turn. The third has no preview and follows one that had, so
  // a preview setting carried over from an earlier request would show up as extra events.
  for (const Case& c : cases) {
    const std::string out = path("out" + std::to_string(n) + ".png");
    // The counter moves on here, after the file name has used it, so the first case has id "r0"
    // and file "out0.png".
    json request = gen("r" + std::to_string(n++), out, {{"steps", c.steps}});
    if (c.preview) request["preview"] = path("preview.jpg");
    engine->send(request.dump());
    json done;
    EXPECT_EQ(runToEnd(*engine, &done), c.expected) << c.steps << " steps";
    EXPECT_EQ(done.value("width", 0), 64);
    EXPECT_EQ(done.value("height", 0), 64);
    auto png = platform::PngCodec::read(out);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 64);
    if (c.preview) {
      EXPECT_TRUE(fs::exists(path("preview.jpg")));
    }
  }
  // No step at all would only decode the starting noise: refused before any work.
  engine->send(gen("none", path("none.png"), {{"steps", 0}, {"preview", path("none.jpg")}}).dump());
  // The error is the whole list, which shows that no step or preview event went out before the
  // refusal.
  EXPECT_EQ(runToEnd(*engine), std::vector<std::string>{"error bad_request"});
  EXPECT_FALSE(fs::exists(path("none.png")));
  engine->send(R"({"op":"quit"})");
  EXPECT_EQ(engine->wait(), 0);
}

TEST_F(ErnieProcess, SameSeedSameImageAndOddSizesRoundDown) {
  // The step count comes from the configuration here; none of the three requests names one.
  auto engine = start({{"steps", 2}});
  engine->send(gen("a", path("a.png")).dump());
  runToEnd(*engine);
  engine->send(gen("b", path("b.png")).dump());
  runToEnd(*engine);
  // The width of 40 comes down to 32. The height of 8 would become 0 if rounded down to a multiple
  // of 16, and is raised to 16 instead.
  engine->send(gen("c", path("c.png"), {{"width", 40}, {"height", 8}}).dump());
  json done;
  EXPECT_EQ(runToEnd(*engine, &done).back(), "done");
  EXPECT_EQ(done.value("width", 0), 32);
  EXPECT_EQ(done.value("height", 0), 16);
  // Both images come from one engine, so state left by the first request would show as a
  // difference too. The decoded pixels are compared, not the bytes of the files.
  auto a = platform::PngCodec::read(path("a.png")), b = platform::PngCodec::read(path("b.png"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pixels, b->pixels);
}

TEST_F(ErnieProcess, QuantizedModelsGenerate) {
  for (const char* variant : {"q8", "q4"}) {
    for (const char* compute : {"reference", "bf16-matmuls", "bf16"}) {
      // The compute mode is part of the start-up configuration, so each pair needs a process of
      // its own; the three engines of a variant share one written model.
      auto engine = start({{"models_dir", model(variant).string()}, {"compute", compute}});
      engine->send(gen("q", path(std::string(variant) + compute + ".png"), {{"steps", 2}}).dump());
      json done;
      // When a run fails, the last event is the error, and printing it puts the engine's reason in
      // the test's output.
      EXPECT_EQ(runToEnd(*engine, &done), (std::vector<std::string>{"step 1/2", "step 2/2", "done"}))
          << variant << " " << compute << " " << done.dump();
      engine->closeInput();
      EXPECT_EQ(engine->wait(), 0);
    }
  }
}

TEST_F(ErnieProcess, CancelStopsTheLoopAndTheNextRequestRuns) {
  auto engine = start({});
  // At 256 by 256, 400 steps leave the cancel plenty of time to arrive before the last one. The
  // request after it has a single step and must reach done in the same engine.
  testing::expectCancelStopsTheRequest(*engine,
                                       gen("long", path("long.png"), {{"steps", 400}, {"width", 256}, {"height", 256}}),
                                       400, path("long.png"), gen("next", path("next.png"), {{"steps", 1}}));
}

// With the C library's own allocator settings and the cap kept: a picture too large for the room
// fails for want of memory and gives back what it took, and a small one then runs.
TEST_F(ErnieProcess, UnderACapTheRequestThatFitsRunsAfterOneThatDoesNot) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes map their shadow memory and end the process when their own "
                  "allocator meets an address-space limit";
#endif
  // The engine inherits the test's environment, and glibc reads MALLOC_ARENA_MAX when a process
  // starts. Removing it keeps a value set for the test run from changing how much address space
  // the allocator takes.
  auto engine = start({}, {}, {"MALLOC_ARENA_MAX"});
  // The cap is 260 MiB, or 272,629,760 bytes, and is set only after ready, so start-up itself runs
  // without it. For scale, 4096 by 4096 pixels in three channels of 32-bit floats would fill 192
  // MiB alone.
  ASSERT_TRUE(testprocess::capAddressSpace(engine->processId(), 260ull << 20));
  engine->send(gen("large", path("large.png"), {{"width", 4096}, {"height", 4096}, {"steps", 1}}).dump());
  json error;
  EXPECT_EQ(runToEnd(*engine, &error).back(), "error failed");
  // rfind with position 0 can match only at the very start, so this is a prefix test: 0 means the
  // message begins with the text. What follows the colon is left open.
  EXPECT_EQ(error.value("message", "").rfind("not enough memory: ", 0), 0u) << error.dump();
  engine->send(gen("small", path("small.png"), {{"steps", 1}}).dump());
  EXPECT_EQ(runToEnd(*engine).back(), "done") << engine->errorOutput();
  engine->closeInput();
  EXPECT_EQ(engine->wait(), 0);
}

TEST_F(ErnieProcess, LoadPreparesTheTextEncoderOnlyWhenKept) {
  // Each setting gets a fresh process, as the log has to show what this one load did and nothing
  // from before.
  for (bool keep : {false, true}) {
    auto engine = start({{"keep_text_encoder", keep}}, {"--verbose"});
    engine->send(R"({"op":"load"})");
    json loaded = engine->readEvent();
    EXPECT_EQ(loaded.value("event", ""), "loaded") << loaded.dump();
    engine->closeInput();
    EXPECT_EQ(engine->wait(), 0);
    // The log is read after the process has ended, so no line can still be on its way.
    const std::string log = engine->errorOutput();
    EXPECT_NE(log.find("[ernie] transformer loaded in "), std::string::npos) << log;
    EXPECT_NE(log.find("[ernie] vae: decoder ready, "), std::string::npos) << log;
    // The comparison with `keep` checks both directions: the line has to be there when the encoder
    // is kept and has to be absent when it is not.
    EXPECT_EQ(log.find("[ernie] text encoder loaded in ") != std::string::npos, keep) << log;
  }
}

TEST_F(ErnieProcess, MissingModelFoldersEndStartUp) {
  struct Case {
    std::function<void(const fs::path&)> prepare;
    std::string message;
  };
  // The whole message is compared, so the order of the parts counts. An empty folder is reported
  // by its main parts, a folder that lacks single files by the paths of those files.
  const std::vector<Case> cases = {
      {[](const fs::path&) {},
       "transformer, text_encoder, vae, tokenizer/tokenizer.json, tokenizer/tokenizer_config.json"},
      {[](const fs::path& d) {
         ernie::demo::writeDemoModel(d.string(), {});
         // The rest of the transformer folder stays, so the message has to name this shard and not
         // "transformer" as a whole.
         fs::remove(d / "transformer/diffusion_pytorch_model-00001-of-00002.safetensors");
         fs::remove(d / "tokenizer/tokenizer.json");
       },
       "transformer/diffusion_pytorch_model-00001-of-00002.safetensors, tokenizer/tokenizer.json"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path models = folder / ("models" + std::to_string(n++));
    fs::create_directories(models);
    c.prepare(models);
    json config = {{"family", "ernie-image-turbo"}, {"models_dir", models.string()}};
    // The engine is built directly because `start` expects ready, and here the first event is the
    // error. Exit code 3 stands for missing models; a bad configuration ends with 2 in the next
    // test.
    EngineProcess engine(SV_IMAGE_PATH, {"--config", config.dump()});
    EXPECT_EQ(engine.readEvent(), (json{{"event", "error"}, {"code", "missing_models"}, {"message", c.message}}));
    EXPECT_EQ(engine.wait(), 3);
  }
}

// A folder whose index names a shard outside it is there, not missing: start-up fails with the
// reader's reason on the event and on standard error.
TEST_F(ErnieProcess, AnIndexNamingAShardOutsideItsFolderEndsStartUpWithItsReason) {
  struct Case {
    std::string folder;
    std::string index;
    std::string shard;
  };
  const std::vector<Case> cases = {
      {"transformer", "diffusion_pytorch_model.safetensors.index.json", "../outside.safetensors"},
      {"text_encoder", "model.safetensors.index.json", "/etc/outside.safetensors"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path models = folder / ("models" + std::to_string(n++));
    // Only the folder under test is made. The other model parts are absent as well, yet the
    // expected code is bad_config, so the forbidden shard name has to win over the list of missing
    // parts.
    fs::create_directories(models / c.folder);
    // The stream is a temporary and closes at the end of the statement, so the index is complete
    // on disk before the engine starts.
    std::ofstream(models / c.folder / c.index) << json{{"weight_map", {{"x.weight", c.shard}}}}.dump();
    json config = {{"family", "ernie-image-turbo"}, {"models_dir", models.string()}};
    EngineProcess engine(SV_IMAGE_PATH, {"--config", config.dump()});
    const std::string reason = c.folder + ": shard name not allowed: " + c.shard;
    EXPECT_EQ(engine.readEvent(),
              (json{{"event", "error"}, {"code", "bad_config"}, {"message", "bad weights: " + reason}}));
    EXPECT_EQ(engine.wait(), 2);
    const std::string log = engine.errorOutput();
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_EQ(log.find("part not found"), std::string::npos) << log;
  }
}

TEST_F(ErnieProcess, DumpThenReplayGivesTheSameImage) {
  const fs::path dumps = folder / "dump";
  fs::create_directories(dumps);
  {
    // This engine exists only inside the block and is destroyed before the dump is read.
    auto engine = start({{"dev_dump", dumps.string()}});
    engine->send(gen("d", path("generated.png"), {{"steps", 2}}).dump());
    EXPECT_EQ(runToEnd(*engine).back(), "done");
  }
  const std::string file = (dumps / "ernie-dump.safetensors").string();
  std::vector<std::string> keys;
  for (const auto& t : tensor::io::readSafetensorsHeader(file).tensors) keys.push_back(t.name);
  // Sorting leaves the order of the tensors in the file out of the comparison; only the set of
  // names counts.
  std::sort(keys.begin(), keys.end());
  // Two steps leave predictions numbered from 0, pred0 and pred1, and latents numbered from 1,
  // lat1 and lat2. The replay below depends on the latents' numbering.
  EXPECT_EQ(keys, (std::vector<std::string>{"decoded", "input_ids", "lat1", "lat2", "noise", "pred0", "pred1",
                                            "tap_block0", "tap_block2", "tap_block5", "tap_c", "tap_final_y",
                                            "tap_patches", "tap_temb", "tap_x0", "text_bth"}));
  auto engine = start({{"dev_latents", file}});
  // The seed differs from the 7 of the dumped run, so equal pixels can come only from the recorded
  // latents and not from new noise.
  engine->send(gen("r", path("replayed.png"), {{"steps", 2}, {"seed", 99}, {"preview", path("p.jpg")}}).dump());
  // A replay reports only its last step, and no preview although the request asks for one.
  EXPECT_EQ(runToEnd(*engine), (std::vector<std::string>{"step 2/2", "done"}));
  auto a = platform::PngCodec::read(path("generated.png")), b = platform::PngCodec::read(path("replayed.png"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pixels, b->pixels);
  // A request for three steps looks for lat3, while the dump of a two-step run ends at lat2. The
  // replay has to fail and not fall back to another latent.
  engine->send(gen("s", path("other.png"), {{"steps", 3}}).dump());
  json error;
  runToEnd(*engine, &error);
  EXPECT_EQ(
      error,
      (json{{"event", "error"}, {"id", "s"}, {"code", "failed"}, {"message", "bad weights: dev_latents: no lat3"}}));
}

TEST_F(ErnieProcess, StripDecodeMatchesWholeDecode) {
  std::vector<std::vector<uint8_t>> images;
  // Six latent rows after unpacking: strips of 2 rows divide them, strips of 4 leave a short last one.
  for (int tile : {0, 2, 4}) {
    // Tile 0 decodes the picture whole and comes first, so images[0] is the reference. Only the
    // run with tile 4 also sets free_between, which frees the transformer before the decode.
    auto engine = start({{"vae_tile", tile}, {"free_between", tile == 4}});
    const std::string out = path("tile" + std::to_string(tile) + ".png");
    // A height of 48 pixels over six rows is 8 pixels a row: tile 2 gives three strips of 16
    // pixels, tile 4 one of 32 and a last one of 16.
    engine->send(gen("t", out, {{"steps", 1}, {"width", 32}, {"height", 48}}).dump());
    EXPECT_EQ(runToEnd(*engine).back(), "done");
    auto img = platform::PngCodec::read(out);
    ASSERT_TRUE(img.has_value());
    images.push_back(img->pixels);
  }
  for (size_t i = 1; i < images.size(); ++i) {
    // The loop below indexes both images by the same position, so a difference in size has to stop
    // the test first.
    ASSERT_EQ(images[i].size(), images[0].size());
    int worst = 0;
    for (size_t p = 0; p < images[0].size(); ++p)
      worst = std::max(worst, std::abs(int(images[i][p]) - int(images[0][p])));
    // Strips may differ from the whole decode by up to 6 of 255 in a colour value. The number in
    // the message is the position in the tile list: 1 for strips of 2 rows, 2 for strips of 4.
    EXPECT_LE(worst, 6) << "strip height " << i;
  }
}

TEST_F(ErnieProcess, BrokenWeightsFailTheRequestWithTheirText) {
  const fs::path models = folder / "models";
  ernie::demo::writeDemoModel(models.string(), {});
  // A transformer shard with one tensor too many.
  tensor::io::saveSafetensors((models / "transformer/extra.safetensors").string(),
                              {{"stray.weight", tensor::zeros({2})}});
  nlohmann::json index;
  {
    // The block closes the reader before the same file is opened for writing, which truncates it.
    std::ifstream in(models / "transformer/model.safetensors.index.json");
    in >> index;
  }
  index["weight_map"]["stray.weight"] = "extra.safetensors";
  std::ofstream(models / "transformer/model.safetensors.index.json") << index.dump();
  // `start` still expects ready: the extra tensor is found when the weights are loaded for a
  // request, not at start-up.
  auto engine = start({{"models_dir", models.string()}});
  engine->send(gen("x", path("x.png")).dump());
  json error;
  runToEnd(*engine, &error);
  EXPECT_EQ(error.value("message", ""), "bad weights: transformer: unexpected [\"stray.weight\"]");
  // The engine outlives the failed request, and an explicit load meets the same weights and
  // reports them under its own code.
  engine->send(R"({"op":"load"})");
  json failed = engine->readEvent();
  EXPECT_EQ(failed.value("code", ""), "load_failed");

  // One NaN in the transformer's output projection: the latents are not finite, and that is a
  // failure, not a picture of noise.
  const fs::path poisoned = folder / "poisoned";
  ernie::demo::writeDemoModel(poisoned.string(), {});
  // The loop finds the shard that holds the projection by looking into each one, so it does not
  // depend on how the model is split.
  for (const auto& shard : fs::directory_iterator(poisoned / "transformer")) {
    if (shard.path().extension() != ".safetensors") continue;
    std::map<std::string, tensor::Array> arrays = tensor::io::loadSafetensors(shard.path().string()).arrays;
    auto projection = arrays.find("final_linear.weight");
    if (projection == arrays.end()) continue;
    // The values are edited as 32-bit floats and turned back to the stored type and shape below,
    // so the loader finds nothing changed but the one value.
    std::vector<float> values = tensor::astype(projection->second, tensor::float32).toVector<float>();
    values[0] = std::nanf("");
    projection->second = tensor::astype(tensor::Array::fromVector(values, projection->second.shape()),
                                        projection->second.dtype());
    // The new content goes to a second file that replaces the shard by a rename, so the file the
    // arrays were read from is not written over while they are in use. The ".new" ending also
    // keeps it from passing the extension check above.
    tensor::io::saveSafetensors(shard.path().string() + ".new", arrays);
    arrays.clear();
    fs::rename(shard.path().string() + ".new", shard.path());
  }
  auto nan = start({{"models_dir", poisoned.string()}});
  nan->send(gen("nan", path("nan.png")).dump());
  EXPECT_EQ(runToEnd(*nan, &error).back(), "error failed");
  EXPECT_EQ(error.value("message", ""), "the generation produced non-finite values");
  // The check for finite values has to come before the file is written, so a failed request leaves
  // no picture.
  EXPECT_FALSE(fs::exists(path("nan.png")));
}

// A transformer shard cut short under the loaded model, between requests and while one runs: that
// request fails naming the file, and the engine serves the next.
TEST_F(ErnieProcess, AWeightFileCutShortUnderALoadedModelFailsOneRequest) {
  const fs::path models = folder / "models";
  // The shard is cut in place, so this test works on its own model and leaves the shared one
  // whole.
  ernie::demo::writeDemoModel(models.string(), {});
  std::vector<fs::path> shards;
  for (const auto& entry : fs::directory_iterator(models / "transformer"))
    if (entry.path().extension() == ".safetensors") shards.push_back(entry.path());
  ASSERT_FALSE(shards.empty());
  auto engine = start({{"models_dir", models.string()}});
  // Directory order is not fixed, so taking the smaller path of the first and last entry picks the
  // same shard of a two-shard model on every run. The helper sets "id" and "out" itself; the 40
  // steps leave room for a cut while the request runs.
  testing::expectACutWeightFileFailsOneRequest(*engine, std::min(shards.front(), shards.back()).string(),
                                               gen("", path("cut.png"), {{"steps", 40}}));
  engine->closeInput();
  EXPECT_EQ(engine->wait(), 0);
}

}  // namespace
}  // namespace svimage
