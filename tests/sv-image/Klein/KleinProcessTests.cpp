// The FLUX.2 klein family (the engine's default) end to end through the real sv-image process,
// on a small generated klein models folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "tests/Platform/Hub/LoopbackServer.h"
#include "tests/Platform/System/ProcessProbe.h"
#include "tests/sv-image/EngineProcess.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace svimage {
namespace {

using nlohmann::json;
using testing::EngineProcess;
namespace fs = std::filesystem;

std::vector<uint8_t> fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class KleinProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("klein-process-" + std::to_string(getpid()));
    fs::remove_all(root);
    written = flux2::demo::writeKleinDemoModel(root / "models");
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  void SetUp() override {
    folder = root / ("run-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(folder);
  }

  std::string path(const std::string& name) const { return (folder / name).string(); }

  static std::unique_ptr<EngineProcess> start(json config, const std::map<std::string, std::string>& env = {},
                                              const std::vector<std::string>& unset = {},
                                              const std::vector<std::string>& flags = {},
                                              testing::StandardError error = testing::StandardError::file) {
    if (!config.contains("models_dir")) config["models_dir"] = (root / "models").string();
    std::vector<std::string> arguments{"--config", config.dump()};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    auto engine = std::make_unique<EngineProcess>(SV_IMAGE_PATH, arguments, env, unset, error);
    json ready = engine->readEvent();
    EXPECT_EQ(ready.value("event", ""), "ready") << ready.dump() << engine->errorOutput();
    return engine;
  }

  static json gen(const std::string& id, const std::string& out, json extra = json::object()) {
    json r = {{"op", "gen"}, {"id", id},    {"prompt", "a red cube on the sand"},
              {"out", out},  {"width", 64}, {"height", 64},
              {"seed", 7},   {"steps", 2}};
    r.update(extra);
    return r;
  }

  static std::vector<std::string> runToEnd(EngineProcess& engine, json* last = nullptr) {
    return testing::requestEvents(engine, last);
  }

  // A models folder named "models" (where the downloads land) with everything but the Qwen3
  // checkpoint, which a hub is to serve from the demo's copy: its file names, weights last.
  fs::path modelsWithoutTextEncoder(std::vector<std::string>& files) const {
    const fs::path models = folder / "models";
    fs::create_directories(models / "black-forest-labs");
    fs::copy(root / "models" / "black-forest-labs", models / "black-forest-labs", fs::copy_options::recursive);
    for (const auto& entry : fs::directory_iterator(written.textEncoder))
      files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    std::stable_partition(files.begin(), files.end(), [](const std::string& n) { return !n.ends_with(".safetensors"); });
    return models;
  }
  // The hub's listing of the checkpoint, or none for any other request.
  static std::optional<testhub::Response> textEncoderListing(const testhub::Request& r,
                                                             const std::vector<std::string>& files) {
    if (r.target.find("/api/models/lmstudio-community/Qwen3-4B-MLX-8bit/tree/main") == std::string::npos)
      return std::nullopt;
    json list = json::array();
    for (const auto& name : files)
      list.push_back({{"type", "file"}, {"path", name}, {"size", fs::file_size(written.textEncoder / name)}});
    return testhub::Response{200, list.dump()};
  }
  // The name of the checkpoint file a request asks for, or none.
  static std::optional<std::string> askedFile(const testhub::Request& r, const std::vector<std::string>& files) {
    for (const auto& name : files)
      if (r.target.ends_with("/lmstudio-community/Qwen3-4B-MLX-8bit/resolve/main/" + name)) return name;
    return std::nullopt;
  }
  static std::string demoFile(const std::string& name) {
    const auto bytes = fileBytes(written.textEncoder / name);
    return {bytes.begin(), bytes.end()};
  }
  // The engine on `models`, fetching from `hub` with this test's folder as its home.
  std::unique_ptr<EngineProcess> startFetching(const fs::path& models, const testhub::LoopbackServer& hub,
                                               const std::vector<std::string>& flags = {},
                                               testing::StandardError error = testing::StandardError::file) const {
    return start({{"models_dir", models.string()}},
                 {{"HF_ENDPOINT", hub.base()}, {"HOME", folder.string()}, {"XDG_CACHE_HOME", folder.string()}}, {},
                 flags, error);
  }

  static inline fs::path root;
  static inline flux2::demo::KleinDemoModel written;
  fs::path folder;
};

TEST_F(KleinProcess, DefaultFamilyReportsStepsPreviewsAndDone) {
  struct Case {
    int steps;
    bool preview;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {1, false, {"step 1/1", "done"}},
      {1, true, {"step 1/1", "done"}},  // the last step never previews
      {3, false, {"step 1/3", "step 2/3", "step 3/3", "done"}},
      {3, true, {"step 1/3", "preview 1", "step 2/3", "preview 2", "step 3/3", "done"}},
  };
  auto engine = start(json::object());  // no family: flux2-klein-4b, qint8, small decoder, 8-bit text
  int n = 0;
  uint64_t lastPeak = 0;
  for (const Case& c : cases) {
    const std::string out = path("out" + std::to_string(n) + ".png");
    json request = gen("r" + std::to_string(n++), out, {{"steps", c.steps}, {"width", 80}, {"height", 48}});
    if (c.preview) request["preview"] = path("preview.jpg");
    engine->send(request.dump());
    json done;
    EXPECT_EQ(runToEnd(*engine, &done), c.expected) << c.steps << " steps";
    EXPECT_EQ(done.value("path", ""), out);
    auto png = platform::PngCodec::read(out);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, 80);
    EXPECT_EQ(png->height, 48);
    EXPECT_EQ(done["width"], 80);
    EXPECT_EQ(done["ms"]["step_count"], c.steps);
    // One measure for the peaks: no phase is above the process's peak, which never falls.
    const uint64_t peak = done["peak"];
    for (const auto& [phase, bytes] : done["phase_peaks"].items()) EXPECT_LE(bytes.get<uint64_t>(), peak) << phase;
    EXPECT_LE(done["footprint"].get<uint64_t>(), peak);
    EXPECT_GE(peak, lastPeak);
    lastPeak = peak;
  }
  auto preview = platform::JpegCodec::read(path("preview.jpg"));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->width, 80);  // below 128 pixels previews are full size
}

TEST_F(KleinProcess, SameSeedSameImage) {
  auto engine = start(json::object());
  for (const char* name : {"a.png", "b.png"}) {
    engine->send(gen(name, path(name)).dump());
    EXPECT_EQ(runToEnd(*engine).back(), "done");
  }
  engine->send(gen("c", path("c.png"), {{"seed", 8}}).dump());
  EXPECT_EQ(runToEnd(*engine).back(), "done");
  EXPECT_EQ(fileBytes(path("a.png")), fileBytes(path("b.png")));
  EXPECT_NE(fileBytes(path("a.png")), fileBytes(path("c.png")));
}

// Started without a wait policy the engine runs again under the passive one (the same process,
// whose start-up environment now holds it), so after a generation its pool threads sleep while it
// waits for the next request; a policy it was given is kept.
TEST_F(KleinProcess, IdlePoolThreadsSleep) {
  {
    auto engine = start(json::object(), {}, {"OMP_WAIT_POLICY"});
    EXPECT_EQ(testprocess::environmentVariable(engine->processId(), "OMP_WAIT_POLICY"), "PASSIVE");
    engine->send(gen("a", path("a.png"), {{"steps", 1}}).dump());
    ASSERT_EQ(runToEnd(*engine).back(), "done");
    const long long used = testprocess::ticksUsedDuring(engine->processId(), std::chrono::seconds(1));
    ASSERT_GE(used, 0);
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "clock ticks used in a second of idling";
  }
  auto given = start(json::object(), {{"OMP_WAIT_POLICY", "ACTIVE"}});
  EXPECT_EQ(testprocess::environmentVariable(given->processId(), "OMP_WAIT_POLICY"), "ACTIVE");
}

TEST_F(KleinProcess, EveryTransformerQuantizationAndVAEGenerates) {
  for (const char* quant : {"bf16", "qint8", "int4", "mxfp8", "mxfp4", "nvfp4"}) {
    auto engine = start({{"transformer_quant", quant}, {"vae", "standard"}});
    engine->send(gen(quant, path(std::string(quant) + ".png"), {{"steps", 1}}).dump());
    json done;
    EXPECT_EQ(runToEnd(*engine, &done), (std::vector<std::string>{"step 1/1", "done"})) << quant << done.dump();
  }
}

TEST_F(KleinProcess, MemoryOptionsKeepTheImage) {
  // Freeing between requests and a kept text encoder give the picture of the same seed again and
  // again; a bf16 VAE gives nearly it; a tiled decode (its attention sees one tile at a time)
  // gives an image of the size asked for.
  const auto run = [&](const json& config, int requests, int size) {
    auto engine = start(config);
    std::vector<platform::RgbImage> images;
    for (int i = 0; i < requests; ++i) {
      const std::string out = path(std::to_string(i) + "-m.png");
      engine->send(gen("m", out, {{"width", size}, {"height", size}}).dump());
      EXPECT_EQ(runToEnd(*engine).back(), "done") << config.dump();
      auto image = platform::PngCodec::read(out);
      EXPECT_TRUE(image) << config.dump();
      if (image) images.push_back(std::move(*image));
    }
    return images;
  };
  const auto reference = run({{"vae", "standard"}}, 1, 64).at(0);
  for (const json& config : {json{{"vae", "standard"}, {"free_between", true}},
                             json{{"vae", "standard"}, {"keep_text_encoder", true}, {"memory_profile", "balanced"}}}) {
    for (const auto& image : run(config, 2, 64)) EXPECT_EQ(image.pixels, reference.pixels) << config.dump();
  }
  const auto half = run({{"vae", "standard"}, {"vae_half", true}}, 1, 64).at(0);
  double diff = 0;
  for (size_t k = 0; k < half.pixels.size(); ++k) diff += std::abs(int(half.pixels[k]) - int(reference.pixels[k]));
  EXPECT_LT(diff / double(half.pixels.size()), 6.0);
  const auto tiled = run({{"vae", "standard"}, {"vae_tile", 8}}, 1, 128).at(0);  // 16 × 16 latent, tiles of 8
  EXPECT_EQ(tiled.width, 128);
  EXPECT_EQ(tiled.height, 128);
}

TEST_F(KleinProcess, CancelStopsTheLoopAndTheNextRequestRuns) {
  auto engine = start(json::object());
  testing::expectCancelStopsTheRequest(*engine, gen("long", path("long.png"), {{"steps", 200}}), 200, path("long.png"),
                                       gen("next", path("next.png"), {{"steps", 1}}));
}

TEST_F(KleinProcess, LoadChecksTheFilesAndFailuresCarryTheirCase) {
  auto engine = start(json::object());
  engine->send(R"({"op":"load"})");
  EXPECT_EQ(engine->readEvent().value("event", ""), "loaded");
  // A text encoder folder that does not exist fails the request with the front object's error.
  auto bad = start({{"text_encoder_dir", (folder / "nowhere").string()}});
  bad->send(gen("x", path("x.png")).dump());
  json error;
  EXPECT_EQ(runToEnd(*bad, &error).back(), "error failed");
  EXPECT_NE(error.value("message", "").find("nowhere"), std::string::npos) << error.dump();
}

TEST_F(KleinProcess, RefusalsAtStartUp) {
  const fs::path empty = folder / "empty";
  fs::create_directories(empty);
  const fs::path vaeOnly = folder / "vae-only";
  fs::copy(root / "models", vaeOnly, fs::copy_options::recursive);
  fs::remove_all(vaeOnly / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-8bit");
  struct Case {
    json config;
    std::string code;
    std::string message;
    int exit;
    // The whole of standard error, where the case checks it.
    std::optional<std::string> log = std::nullopt;
  };
  const std::vector<Case> cases = {
      {{{"transformer_quant", "QINT8"}, {"text_quant", "9bit"}},
       "bad_config",
       "config(\"transformer_quant\")",
       2,
       "[sv-image] transformer_quant \"QINT8\" is not one of: bf16, qint8, int4, mxfp8, mxfp4, nvfp4\n"},
      {{{"text_quant", "8-bit"}, {"vae", "tiny"}},
       "bad_config",
       "config(\"text_quant\")",
       2,
       "[sv-image] text_quant \"8-bit\" is not one of: bf16, 8bit, 6bit, 4bit\n"},
      {{{"vae", "Standard"}},
       "bad_config",
       "config(\"vae\")",
       2,
       "[sv-image] vae \"Standard\" is not one of: standard, small-decoder\n"},
      // The value stays on its one line.
      {{{"vae", "small\ndecoder"}},
       "bad_config",
       "config(\"vae\")",
       2,
       "[sv-image] vae \"small\\ndecoder\" is not one of: standard, small-decoder\n"},
      // A tile no larger than its overlap could never decode.
      {{{"vae_tile", 4}},
       "bad_config",
       "config(\"vae_tile 4 is not larger than the tiles' overlap of 4 latent pixels: 0 decodes in one piece, 5 is the "
       "smallest tile\")",
       2},
      {{{"vae_tile", 1}, {"vae", "standard"}},
       "bad_config",
       "config(\"vae_tile 1 is not larger than the tiles' overlap of 4 latent pixels: 0 decodes in one piece, 5 is the "
       "smallest tile\")",
       2},
      {{{"models_dir", empty.string()}, {"vae", "standard"}},
       "missing_models",
       "Flux.2 Transformer (klein4b-8bit), Flux.2 Standard VAE",
       3},
      {{{"models_dir", empty.string()}, {"transformer_quant", "bf16"}},
       "missing_models",
       "Flux.2 Transformer (klein4b-bf16), Flux.2 Small Decoder VAE",
       3},
      {{{"models_dir", vaeOnly.string()}}, "missing_models", "Flux.2 Transformer (klein4b-8bit)", 3},
  };
  for (const Case& c : cases) {
    json config = c.config;
    if (!config.contains("models_dir")) config["models_dir"] = (root / "models").string();
    EngineProcess engine(SV_IMAGE_PATH, {"--config", config.dump()});
    EXPECT_EQ(engine.readEvent(), (json{{"event", "error"}, {"code", c.code}, {"message", c.message}}))
        << config.dump();
    EXPECT_EQ(engine.wait(), c.exit);
    if (c.log) {
      EXPECT_EQ(engine.errorOutput(), *c.log) << config.dump();
    }
  }
  // Standard error names the folders looked in for each missing part, the hub cache's newest
  // revision among them.
  const fs::path hub = folder / "hub";
  fs::create_directories(hub / "models--kestrin--FLUX.2-klein-4B-int8" / "snapshots" / "0a1b2c");
  {
    EngineProcess engine(SV_IMAGE_PATH, {"--config", json{{"models_dir", empty}, {"vae", "standard"}}.dump()},
                         {{"HF_HUB_CACHE", hub.string()}});
    EXPECT_EQ(engine.readEvent()["code"], "missing_models");
    EXPECT_EQ(engine.wait(), 3);
    const std::string rule =
        " not found: no config.json (or model_index.json) with a complete set of .safetensors "
        "weights in ";
    EXPECT_EQ(engine.errorOutput(),
              "[sv-image] Flux.2 Transformer (klein4b-8bit)" + rule +
                  (empty / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-8bit").string() + ", " +
                  (empty / "kestrin" / "FLUX.2-klein-4B-int8").string() + ", " +
                  (hub / "models--kestrin--FLUX.2-klein-4B-int8" / "snapshots" / "0a1b2c").string() + "\n" +
                  "[sv-image] Flux.2 Standard VAE" + rule +
                  (empty / "black-forest-labs" / "FLUX.2-klein-4B-vae").string() + ", " +
                  (empty / "black-forest-labs" / "FLUX.2-klein-4B").string() + ", " +
                  (hub / "models--black-forest-labs--FLUX.2-klein-4B" / "snapshots").string() + "\n");
  }
  // A missing text encoder does not stop start-up, and any memory profile text is accepted.
  fs::remove_all(vaeOnly / "lmstudio-community");
  fs::copy(root / "models" / "black-forest-labs", vaeOnly / "black-forest-labs",
           fs::copy_options::recursive | fs::copy_options::skip_existing);
  auto engine = start({{"models_dir", vaeOnly.string()}, {"memory_profile", "Balanced"}});
  engine->send(R"({"op":"quit"})");
  EXPECT_EQ(engine->wait(), 0);
}

TEST_F(KleinProcess, BrokenWeightsFailTheRequestWithTheirText) {
  const fs::path models = folder / "models";
  fs::copy(root / "models", models, fs::copy_options::recursive);
  // The VAE's first convolution with another shape.
  const fs::path vae = models / "black-forest-labs" / "FLUX.2-small-decoder" / "diffusion_pytorch_model.safetensors";
  auto file = tensor::io::loadSafetensors(vae.string());
  std::map<std::string, tensor::Array> arrays = file.arrays;
  arrays["decoder.conv_in.weight"] = tensor::zeros({4, 32, 3, 3}, tensor::bfloat16);
  tensor::io::saveSafetensors(vae.string() + ".new", arrays);
  file = {};
  arrays.clear();
  fs::rename(vae.string() + ".new", vae);
  // The transformer file cut short.
  const fs::path transformer =
      models / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-bf16" / "diffusion_pytorch_model.safetensors";
  fs::resize_file(transformer, fs::file_size(transformer) / 2);

  auto small = start({{"models_dir", models.string()}});
  small->send(gen("vae", path("vae.png")).dump());
  json error;
  EXPECT_EQ(runToEnd(*small, &error).back(), "error failed");
  // Named and shaped as the file holds it, not as the loader stores it (channels-last).
  EXPECT_NE(error.value("message", "").find("decoder.conv_in.weight: expected ["), std::string::npos) << error.dump();
  EXPECT_NE(error.value("message", "").find("got [4, 32, 3, 3]"), std::string::npos) << error.dump();

  auto cut = start({{"models_dir", models.string()}, {"transformer_quant", "bf16"}, {"vae", "standard"}});
  cut->send(gen("t", path("t.png")).dump());
  EXPECT_EQ(runToEnd(*cut, &error).back(), "error failed");
  EXPECT_FALSE(error.value("message", "").empty());
  EXPECT_FALSE(fs::exists(path("t.png")));

  // One NaN in one transformer weight: the latents are not finite, and that is a failure, not a
  // black picture.
  const fs::path poisoned = folder / "poisoned";
  fs::copy(root / "models", poisoned, fs::copy_options::recursive);
  const fs::path weights =
      poisoned / "black-forest-labs" / "FLUX.2-klein-4B-klein4b-bf16" / "diffusion_pytorch_model.safetensors";
  auto stored = tensor::io::loadSafetensors(weights.string());
  std::map<std::string, tensor::Array> poisonedArrays = stored.arrays;
  stored = {};
  tensor::Array& projection = poisonedArrays.at("proj_out.weight");
  std::vector<float> values = tensor::astype(projection, tensor::float32).toVector<float>();
  values[0] = std::nanf("");
  projection = tensor::astype(tensor::Array::fromVector(values, projection.shape()), projection.dtype());
  tensor::io::saveSafetensors(weights.string() + ".new", poisonedArrays);
  poisonedArrays.clear();
  fs::rename(weights.string() + ".new", weights);
  auto nan = start({{"models_dir", poisoned.string()}, {"transformer_quant", "bf16"}});
  nan->send(gen("nan", path("nan.png")).dump());
  EXPECT_EQ(runToEnd(*nan, &error).back(), "error failed");
  EXPECT_EQ(error.value("message", ""), "generationFailed(\"the generation produced non-finite values\")");
  EXPECT_FALSE(fs::exists(path("nan.png")));
}

TEST_F(KleinProcess, UnusableQuantizationRecordFailsTheRequestAndTheEngineServesOn) {
  const fs::path models = folder / "models";
  fs::copy(root / "models", models, fs::copy_options::recursive);
  const fs::path config = models / "lmstudio-community" / "Qwen3-4B-MLX-8bit" / "config.json";
  json original;
  std::ifstream(config) >> original;
  for (const auto& [key, value] : std::vector<std::pair<std::string, int>>{{"group_size", 0}, {"bits", 0}}) {
    SCOPED_TRACE(key);
    json edited = original;
    edited["quantization"][key] = value;
    std::ofstream(config, std::ios::trunc) << edited.dump();
    auto engine = start({{"models_dir", models.string()}});
    json error;
    for (const char* id : {"first", "second"}) {
      engine->send(gen(id, path(std::string(id) + ".png")).dump());
      EXPECT_EQ(runToEnd(*engine, &error).back(), "error failed") << engine->errorOutput();
      EXPECT_NE(error.value("message", "").find("quantization record"), std::string::npos) << error.dump();
    }
    engine->closeInput();
    EXPECT_EQ(engine->wait(), 0);
  }
}

// A model file replaced by a named pipe fails the request at once, naming the file; the engine
// then serves the next request.
TEST_F(KleinProcess, AModelFileThatIsANamedPipeFailsTheRequestAtOnce) {
  const fs::path models = folder / "models";
  fs::copy(root / "models", models, fs::copy_options::recursive);
  const fs::path encoder = models / "lmstudio-community" / "Qwen3-4B-MLX-8bit";
  auto engine = start({{"models_dir", models.string()}});
  for (const char* name : {"model.safetensors", "config.json", "tokenizer.json"}) {
    SCOPED_TRACE(name);
    const fs::path file = encoder / name;
    fs::rename(file, folder / name);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    engine->send(gen(name, path("piped.png")).dump());
    json error;
    EXPECT_EQ(runToEnd(*engine, &error).back(), "error failed");
    EXPECT_NE(error.value("message", "").find(file.string()), std::string::npos) << error.dump();
    fs::remove(file);
    fs::rename(folder / name, file);
  }
  engine->send(gen("after", path("after.png")).dump());
  EXPECT_EQ(runToEnd(*engine).back(), "done");
}

// The transformer's and the VAE's weight files cut short under a loaded model, between requests
// and while one runs: that request fails naming the file, and the engine serves the next.
TEST_F(KleinProcess, AWeightFileCutShortUnderALoadedModelFailsOneRequest) {
  const fs::path models = folder / "models";
  fs::copy(root / "models", models, fs::copy_options::recursive);
  const fs::path bfl = models / "black-forest-labs";
  auto engine = start({{"models_dir", models.string()}, {"transformer_quant", "bf16"}});
  for (const fs::path& file : {bfl / "FLUX.2-klein-4B-klein4b-bf16" / "diffusion_pytorch_model.safetensors",
                               bfl / "FLUX.2-small-decoder" / "diffusion_pytorch_model.safetensors"})
    testing::expectACutWeightFileFailsOneRequest(*engine, file.string(), gen("", path("cut.png"), {{"steps", 40}}));
  engine->closeInput();
  EXPECT_EQ(engine->wait(), 0);
}

// Under an address-space cap the request cannot get its memory: it fails with that reason, and
// once the memory is there again the engine serves the next one.
TEST_F(KleinProcess, ARequestShortOfMemoryFailsAndTheNextOneRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes map their shadow memory and end the process when their own "
                  "allocator meets an address-space limit";
#endif
  for (const unsigned long long room : {16ull << 20, 48ull << 20, 160ull << 20}) {
    SCOPED_TRACE(room >> 20);
    auto engine = start({});
    ASSERT_TRUE(testprocess::capAddressSpace(engine->processId(), room));
    engine->send(gen("short", path("short.png")).dump());
    json error;
    EXPECT_EQ(runToEnd(*engine, &error).back(), "error failed") << engine->errorOutput();
    EXPECT_EQ(error.value("message", "").rfind("not enough memory: ", 0), 0u) << error.dump();
    ASSERT_TRUE(testprocess::liftAddressSpaceLimit(engine->processId()));
    engine->send(gen("after", path("after.png")).dump());
    EXPECT_EQ(runToEnd(*engine).back(), "done") << engine->errorOutput();
    engine->closeInput();
    EXPECT_EQ(engine->wait(), 0);
  }
}

// With the C library's own allocator settings and the cap kept: a request that cannot fit fails,
// gives back what it took (models, caches, primitives), and the next one that fits runs. The
// models lie in a folder named with combining accents, so that the failure's text is longer than
// the 200 characters a message keeps and is cut the way a text short of memory is: at a code point.
TEST_F(KleinProcess, UnderACapTheRequestThatFitsRunsAfterOneThatDoesNot) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes map their shadow memory and end the process when their own "
                  "allocator meets an address-space limit";
#endif
  std::string accents;
  for (int i = 0; i < 80; ++i) accents += "e\xCC\x81";  // e + combining acute: one character, two code points
  const fs::path models = folder / accents / "models";
  fs::create_directories(models.parent_path());
  fs::copy(root / "models", models, fs::copy_options::recursive);
  auto engine = start({{"models_dir", models.string()}}, {}, {"MALLOC_ARENA_MAX"});
  const auto gen = [&](const std::string& id, int side) {
    engine->send(KleinProcess::gen(id, path(id + ".png"), {{"width", side}, {"height", side}, {"steps", 1}}).dump());
    json last;
    const auto events = runToEnd(*engine, &last);
    return std::make_pair(events.back(), last.value("message", ""));
  };

  // No room to map even the text encoder.
  ASSERT_TRUE(testprocess::capAddressSpace(engine->processId(), 64ull << 20));
  const auto [shortEvent, shortText] = gen("short", 64);
  EXPECT_EQ(shortEvent, "error failed");
  const std::string full = "not enough memory: could not map safetensors file " +
                           (models / "lmstudio-community" / "Qwen3-4B-MLX-8bit" / "model.safetensors").string();
  std::string first200;  // its first 200 code points: every byte but the continuation bytes starts one
  for (size_t i = 0, points = 0; i < full.size(); ++i) {
    if ((static_cast<unsigned char>(full[i]) & 0xC0) != 0x80 && ++points > 200) break;
    first200 += full[i];
  }
  EXPECT_EQ(shortText, first200) << engine->errorOutput();

  // Room for a small picture, not for a large one.
  ASSERT_TRUE(testprocess::capAddressSpace(engine->processId(), 280ull << 20));
  const auto [largeEvent, largeText] = gen("large", 4096);
  EXPECT_EQ(largeEvent, "error failed");
  EXPECT_EQ(largeText.rfind("not enough memory: ", 0), 0u) << largeText;
  EXPECT_EQ(gen("small", 64).first, "done") << engine->errorOutput();
  engine->closeInput();
  EXPECT_EQ(engine->wait(), 0);
}

TEST_F(KleinProcess, TextEncoderIsFetchedFromTheHubOnFirstUse) {
  std::vector<std::string> files;
  const fs::path models = modelsWithoutTextEncoder(files);
  testhub::LoopbackServer hub([&](const testhub::Request& r) -> testhub::Response {
    if (auto listing = textEncoderListing(r, files)) return *listing;
    if (auto name = askedFile(r, files)) return {200, demoFile(*name)};
    return {404, ""};
  });
  ASSERT_TRUE(hub.ok());
  auto engine = startFetching(models, hub, {"--verbose"});
  engine->send(gen("fetch", path("fetch.png"), {{"steps", 1}}).dump());
  json done;
  EXPECT_EQ(runToEnd(*engine, &done), (std::vector<std::string>{"step 1/1", "done"})) << done.dump();
  const fs::path fetched = models / "lmstudio-community" / "Qwen3-4B-MLX-8bit";
  EXPECT_TRUE(fs::exists(fetched / "model.safetensors"));
  EXPECT_FALSE(hub.requests().empty());
  // --verbose shows each file's transfer to its end and a line as each network starts loading.
  const std::string log = engine->errorOutput();
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(R"(download lmstudio-community/Qwen3-4B-MLX-8bit/model\.safetensors: [^\n]+ of [^\n]+ \(100%\)\n)")))
      << log;
  for (const std::string network : {"text encoder", "transformer", "VAE"})
    EXPECT_NE(log.find("loading " + network + " from " + models.string()), std::string::npos) << network << "\n" << log;
  // The second request finds it on disk.
  const size_t asked = hub.requests().size();
  engine->send(gen("again", path("again.png"), {{"steps", 1}}).dump());
  EXPECT_EQ(runToEnd(*engine).back(), "done");
  EXPECT_EQ(hub.requests().size(), asked);
}

// A parent that never reads standard error: the fetch's --verbose lines fill that pipe over and
// over, and the request is answered all the same.
TEST_F(KleinProcess, AFetchIsAnsweredWhenNobodyReadsStandardError) {
  std::vector<std::string> files;
  const fs::path models = modelsWithoutTextEncoder(files);
  std::vector<std::string> extras;  // small side files, a progress line each: some 10 KB of lines
  for (int i = 0; i < 120; ++i) extras.push_back("extra-" + std::to_string(i) + ".json");
  testhub::LoopbackServer hub([&](const testhub::Request& r) -> testhub::Response {
    if (auto listing = textEncoderListing(r, files)) {
      json list = json::parse(listing->body);
      for (const auto& name : extras) list.push_back({{"type", "file"}, {"path", name}, {"size", 2}});
      return {200, list.dump()};
    }
    if (auto name = askedFile(r, files)) return {200, demoFile(*name)};
    if (askedFile(r, extras)) return {200, "{}"};
    return {404, ""};
  });
  ASSERT_TRUE(hub.ok());
  auto engine = startFetching(models, hub, {"--verbose"}, testing::StandardError::unreadPipe);
  engine->send(gen("fetch", path("fetch.png"), {{"steps", 1}}).dump());
  EXPECT_EQ(runToEnd(*engine), (std::vector<std::string>{"step 1/1", "done"}));
  EXPECT_TRUE(fs::exists(models / "lmstudio-community" / "Qwen3-4B-MLX-8bit" / "extra-119.json"));
}

// Two engines started on one models folder without the text encoder: one fetches it, the other
// waits for that fetch and uses its files.
TEST_F(KleinProcess, TwoEnginesOnOneFolderFetchTheTextEncoderOnce) {
  std::vector<std::string> files;
  const fs::path models = modelsWithoutTextEncoder(files);
  std::mutex lock;
  std::map<std::string, int> asked;
  testhub::LoopbackServer hub([&](const testhub::Request& r) -> testhub::Response {
    if (auto listing = textEncoderListing(r, files)) return *listing;
    const auto name = askedFile(r, files);
    if (!name) return {404, ""};
    std::lock_guard<std::mutex> hold(lock);
    ++asked[*name];
    return {200, demoFile(*name), {}, -1, 0, 65536, 5};  // slowly, so that the fetches meet
  });
  ASSERT_TRUE(hub.ok());
  auto first = startFetching(models, hub);
  auto second = startFetching(models, hub);
  first->send(gen("first", path("first.png"), {{"steps", 1}}).dump());
  second->send(gen("second", path("second.png"), {{"steps", 1}}).dump());
  EXPECT_EQ(runToEnd(*first), (std::vector<std::string>{"step 1/1", "done"})) << first->errorOutput();
  EXPECT_EQ(runToEnd(*second), (std::vector<std::string>{"step 1/1", "done"})) << second->errorOutput();
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& name : files) EXPECT_EQ(asked[name], 1) << name;
}

TEST_F(KleinProcess, CancelReachesATextEncoderFetchAndTheNextRequestFetchesOnlyWhatIsMissing) {
  // The weights come last in the listing, so the small files are complete when the stop comes.
  std::vector<std::string> files;
  const fs::path models = modelsWithoutTextEncoder(files);
  std::atomic<bool> trickle{true}, weightsAsked{false};
  std::atomic<int> configAnswers{0};
  testhub::LoopbackServer hub([&](const testhub::Request& r) -> testhub::Response {
    if (auto listing = textEncoderListing(r, files)) return *listing;
    const auto name = askedFile(r, files);
    if (!name) return {404, ""};
    if (*name == "config.json") ++configAnswers;
    if (name->ends_with(".safetensors") && trickle) {
      weightsAsked = true;
      return {200, demoFile(*name), {}, 16, 120000};  // a few bytes, then silence
    }
    return {200, demoFile(*name)};
  });
  ASSERT_TRUE(hub.ok());
  auto engine = startFetching(models, hub);
  engine->send(gen("fetch", path("fetch.png"), {{"steps", 1}}).dump());
  for (int i = 0; i < 600 && !weightsAsked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(weightsAsked);
  engine->send(R"({"op":"cancel"})");
  json last;
  EXPECT_EQ(runToEnd(*engine, &last), (std::vector<std::string>{"error cancelled"})) << last.dump();
  const fs::path fetched = models / "lmstudio-community" / "Qwen3-4B-MLX-8bit";
  EXPECT_FALSE(fs::exists(fetched / "model.safetensors"));
  for (const auto& entry : fs::directory_iterator(fetched))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();  // no partial file left
  EXPECT_TRUE(fs::exists(fetched / "config.json"));

  trickle = false;
  engine->send(gen("again", path("again.png"), {{"steps", 1}}).dump());
  EXPECT_EQ(runToEnd(*engine), (std::vector<std::string>{"step 1/1", "done"}));
  EXPECT_TRUE(fs::exists(fetched / "model.safetensors"));
  EXPECT_EQ(configAnswers, 1);  // what was complete was kept
}

}  // namespace
}  // namespace svimage
