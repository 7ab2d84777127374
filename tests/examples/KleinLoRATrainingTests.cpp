// The LoRA training example as a process, on a small klein models folder with its base
// transformer: it finds every part in the folder it is given (the text encoder too), never in the
// home folder nor on the network, and trains to an adapter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Image/PngCodec.h"
#include "tests/sv-image/EngineProcess.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace {

namespace fs = std::filesystem;
using svimage::testing::EngineProcess;

class KleinLoRATraining : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = fs::temp_directory_path() / ("klein-lora-training-" + std::to_string(getpid()));
    fs::remove_all(root);
    flux2::demo::writeKleinDemoModel(root / "models");
    // The base download's transformer/ folder, where the model store keeps it.
    flux2::demo::writeTransformer(root / "models" / "black-forest-labs" / "FLUX.2-klein-base-4B-klein4b-base-bf16", {},
                                  false);
    fs::create_directories(root / "toy");
    for (int i = 0; i < 2; ++i) {
      platform::RgbImage image(256, 256);
      for (size_t p = 0; p < image.pixels.size(); ++p) image.pixels[p] = uint8_t(p * (3 + i));
      platform::files::AtomicFile file((root / "toy" / ("toy" + std::to_string(i) + ".png")).string());
      ASSERT_TRUE(platform::PngCodec::write(image, file.stream()));
      file.commit();
      std::ofstream(root / "toy" / ("toy" + std::to_string(i) + ".txt")) << "a toy on a table";
    }
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  static inline fs::path root;
};

TEST_F(KleinLoRATraining, TrainsFromTheModelsFolderAloneWithoutHomeOrNetwork) {
  const fs::path home = root / "home", out = root / "run";
  fs::create_directories(home);
  EngineProcess example(
      KLEIN_LORA_TRAINING_PATH, {(root / "models").string(), (root / "toy").string(), out.string(), "--steps", "1"},
      {{"HOME", home.string()}, {"HF_HUB_CACHE", (home / "hub").string()}, {"HF_ENDPOINT", "http://127.0.0.1:9"}},
      {"XDG_CACHE_HOME", "HF_HOME", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"});
  example.closeInput();
  const std::vector<std::string> lines = example.readRest();
  const int code = example.wait();
  ASSERT_EQ(code, 0) << example.errorOutput();
  // The adapter's path alone, for lora=$(klein-lora-training ...); the log went to standard error.
  EXPECT_EQ(lines, std::vector<std::string>{(out / "lora_final.safetensors").string()});
  EXPECT_NE(example.errorOutput().find("Step 1/1"), std::string::npos) << example.errorOutput();
  EXPECT_GT(fs::file_size(out / "lora_final.safetensors"), 0u);
  EXPECT_TRUE(fs::is_empty(home)) << "something was looked for or written in the home folder";
}

// Ctrl-C in the middle of a long run keeps the work: the step ends, a checkpoint and the adapter
// are written, and the run ends as it would have at its last step.
TEST_F(KleinLoRATraining, CtrlCKeepsTheAdapterAndACheckpoint) {
  const fs::path out = root / "interrupted";
  EngineProcess example(KLEIN_LORA_TRAINING_PATH,
                        {(root / "models").string(), (root / "toy").string(), out.string(), "--steps", "100000"});
  example.closeInput();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (example.errorOutput().find("Step 1/100000") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::kill(example.processId(), SIGINT), 0);
  const std::vector<std::string> lines = example.readRest();
  ASSERT_EQ(example.wait(), 0) << example.errorOutput();
  EXPECT_EQ(lines, std::vector<std::string>{(out / "lora_final.safetensors").string()});
  EXPECT_GT(fs::file_size(out / "lora_final.safetensors"), 0u);
  bool checkpoint = false;
  for (const auto& entry : fs::directory_iterator(out))
    checkpoint = checkpoint || (entry.path().filename().string().starts_with("checkpoint_") &&
                                fs::exists(entry.path() / "training_state.json"));
  EXPECT_TRUE(checkpoint) << "no checkpoint in " << out;
  EXPECT_FALSE(fs::exists(out / ".stop"));
  EXPECT_NE(example.errorOutput().find("[training] Ctrl-C: stopping after this step"), std::string::npos);
}

// A first training folder's mistakes are named before anything loads, not met as an empty
// training set.
TEST_F(KleinLoRATraining, DataMistakesAreNamed) {
  fs::create_directories(root / "empty");
  fs::create_directories(root / "uncaptioned");
  fs::copy_file(root / "toy" / "toy0.png", root / "uncaptioned" / "toy0.png", fs::copy_options::overwrite_existing);
  const struct {
    fs::path data;
    std::string error;
  } cases[] = {
      {root / "no-such-folder", (root / "no-such-folder").string() + " does not exist"},
      {root / "empty", (root / "empty").string() + " holds no image"},
      {root / "uncaptioned",
       (root / "uncaptioned" / "toy0.png").string() + " has no caption: its caption goes in toy0.txt"},
  };
  for (const auto& c : cases) {
    EngineProcess example(KLEIN_LORA_TRAINING_PATH,
                          {(root / "models").string(), c.data.string(), (root / "mistake").string()});
    example.closeInput();
    EXPECT_TRUE(example.readRest().empty());
    EXPECT_EQ(example.wait(), 1) << c.data;
    const std::string error = example.errorOutput();
    EXPECT_NE(error.find("klein-lora-training: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The road ends in a picture: the adapter a run wrote, merged into the transformer, makes a PNG
// of the asked size; the path alone goes to standard output.
TEST_F(KleinLoRATraining, TheTrainedAdapterMakesAPicture) {
  const fs::path out = root / "for-picture";
  EngineProcess training(KLEIN_LORA_TRAINING_PATH,
                         {(root / "models").string(), (root / "toy").string(), out.string(), "--steps", "1"});
  training.closeInput();
  training.readRest();
  ASSERT_EQ(training.wait(), 0) << training.errorOutput();
  const fs::path picture = root / "sks.png";
  EngineProcess generation(KLEIN_LORA_GENERATION_PATH,
                           {(root / "models").string(), (out / "lora_final.safetensors").string(), picture.string(),
                            "a photo of sks on a beach", "--size", "96", "64", "--steps", "2", "--scale", "0.8"});
  generation.closeInput();
  EXPECT_EQ(generation.readRest(), std::vector<std::string>{picture.string()});
  ASSERT_EQ(generation.wait(), 0) << generation.errorOutput();
  const auto image = platform::PngCodec::read(picture.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 96);
  EXPECT_EQ(image->height, 64);

  EngineProcess missing(KLEIN_LORA_GENERATION_PATH, {(root / "models").string(), (root / "none.safetensors").string(),
                                                     (root / "none.png").string(), "a photo of sks"});
  missing.closeInput();
  EXPECT_TRUE(missing.readRest().empty());
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_NE(
      missing.errorOutput().find("klein-lora-generation: LoRA file not found: " + (root / "none.safetensors").string()),
      std::string::npos)
      << missing.errorOutput();
  EXPECT_FALSE(fs::exists(root / "none.png"));
}

// What a user pastes from the README is what the build compiles and the tests above run: the
// LoRA section's code blocks, in order, are the examples' functions.
TEST(KleinLoRAExamples, TheReadmeShowsThemAsBuilt) {
  const auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string readme = read(fs::path(SV_SOURCE_DIR) / "README.md");
  const size_t section = readme.find("## LoRA training");
  ASSERT_NE(section, std::string::npos);
  size_t at = section;
  for (const char* example : {"KleinLoRATraining", "KleinLoRAGeneration"}) {
    SCOPED_TRACE(example);
    const std::string code = read(fs::path(SV_SOURCE_DIR) / "examples" / example / "main.cpp");
    const size_t begin = readme.find("```cpp\n", at), end = readme.find("```\n", begin + 7);
    ASSERT_NE(end, std::string::npos);
    std::istringstream block(readme.substr(begin + 7, end - begin - 7));
    int lines = 0;
    for (std::string line; std::getline(block, line); ++lines)
      EXPECT_NE(code.find(line + "\n"), std::string::npos) << "not in the example: " << line;
    EXPECT_GT(lines, 15);
    at = end + 4;
  }
}

}  // namespace
