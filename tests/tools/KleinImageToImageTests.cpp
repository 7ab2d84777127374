// The image-to-image tool driven as a careless caller would: odd numbers, a preview that cannot be
// written, a reference image whose header lies. Each ends with a message or the events the engine
// would send, never with an abort.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Image/PngCodec.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/sv-image/EngineProcess.h"
#include "tools/KleinDemoModel/KleinDemoModel.h"

namespace {

using nlohmann::json;
using svimage::testing::EngineProcess;
namespace fs = std::filesystem;

// The suite shares one demo model, one adapter and one reference picture, written once under root.
// Each test starts the tool through run() and checks the events, the exit code and, where it asks
// for them, the error text. Files that tests write stay in root until the whole suite ends, so a
// test that checks for a missing file needs a name no other run uses.
class KleinImageToImageTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two test programs running at the same time out of each other's folder.
    // Ids are reused, hence the removal of whatever an earlier run may have left under this one.
    root = fs::temp_directory_path() / ("klein-image-to-image-" + std::to_string(getpid()));
    fs::remove_all(root);
    const auto model = flux2::demo::writeKleinDemoModel(root / "models");
    // An adapter of rank 2 on the first double block's query projection, named as trainers write.
    const int64_t width = model.transformerWeights.at("transformerBlocks.0.attn.toQ.weight").shape(0);
    // A is {2, width} and B is {width, 2}, so B times A is width x width: one number serves both
    // sides because the projection is taken as square. Fixed random keys make the same adapter on
    // every run.
    tensor::io::saveSafetensors(
        (root / "adapter.safetensors").string(),
        {{"transformer.transformer_blocks.0.attn.to_q.lora_A.weight",
          tensor::random::normal({2, width}, tensor::float32, 0, 0.5, tensor::random::key(1))},
         {"transformer.transformer_blocks.0.attn.to_q.lora_B.weight",
          tensor::random::normal({width, 2}, tensor::float32, 0, 0.5, tensor::random::key(2))}});
    // A readable safetensors file with an ordinary weight and no lora_A/lora_B pair, for the case
    // where the file is sound but holds no adapter.
    tensor::io::saveSafetensors((root / "weights.safetensors").string(),
                                {{"transformer_blocks.0.attn.to_q.weight", tensor::zeros({2, 2}, tensor::float32)}});
    platform::RgbImage reference(32, 32);
    // The cast keeps the low eight bits: index 36 gives 252, index 37 gives 259 and is stored as
    // 3.
    for (size_t i = 0; i < reference.pixels.size(); ++i) reference.pixels[i] = uint8_t(i * 7);
    platform::files::AtomicFile file((root / "reference.png").string());
    // A failed assertion returns from this function, so commit() is reached only after the encoder
    // reports success.
    ASSERT_TRUE(platform::PngCodec::write(reference, file.stream()));
    file.commit();
  }
  static void TearDownTestSuite() { fs::remove_all(root); }

  // The tool's events, one string per line ("step 1/2", "preview 1", "done", "error"), and its exit
  // code.
  static std::pair<std::vector<std::string>, int> run(const std::vector<std::string>& extra,
                                                      const std::string& reference = (root / "reference.png").string(),
                                                      std::string* errors = nullptr,
                                                      const fs::path& out = root / "out.png") {
    // The four positional arguments come first, in the order model folder, output, prompt,
    // reference; the options under test follow them.
    std::vector<std::string> arguments = {(root / "models").string(), out.string(), "in winter", reference};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    EngineProcess tool(KLEIN_IMAGE_TO_IMAGE_PATH, arguments);
    tool.closeInput();
    std::vector<std::string> events;
    for (const auto& line : tool.readRest()) {
      // Every line read must be JSON: parse() throws on anything else, and the exception fails the
      // test.
      const json event = json::parse(line);
      // A missing key falls back to an empty string or 0, so an incomplete event shows up in the
      // comparison, for instance as "step 0/0", instead of throwing.
      const std::string kind = event.value("event", "");
      events.push_back(kind == "step"      ? "step " + std::to_string(event.value("step", 0)) + "/" +
                                                 std::to_string(event.value("steps", 0))
                       : kind == "preview" ? "preview " + std::to_string(event.value("step", 0))
                                           : kind);
    }
    // The events are read to their end before the wait, and the error text is taken after the
    // exit, when the tool can add nothing more to it.
    const int code = tool.wait();
    if (errors) *errors = tool.errorOutput();
    return {events, code};
  }

  // The suite's setup and run() are static, so the folder must be too. The default arguments of
  // run() read it at each call, after SetUpTestSuite has set it.
  static inline fs::path root;
};

// A refused option gives exit code 2, a message on the error output and no event at all, unlike a
// failed run, which sends "error" and exits with 1.
TEST_F(KleinImageToImageTool, BadNumbersAreRefusedWithTheirOption) {
  struct Case {
    std::vector<std::string> options;
    const char* message;
  };
  // The last step count is above 2^64 - 1, so it does not fit a 64-bit integer either. A seed of
  // -1 has to be refused, not wrapped to 2^64 - 1.
  const Case cases[] = {
      {{"--steps", "x"}, "--steps needs a whole number from 1 to 1000, not x"},
      {{"--steps", "0"}, "--steps needs a whole number from 1 to 1000, not 0"},
      {{"--steps", "-2"}, "--steps needs a whole number from 1 to 1000, not -2"},
      {{"--steps", "3x"}, "--steps needs a whole number from 1 to 1000, not 3x"},
      {{"--steps", "99999999999999999999"}, "--steps needs a whole number"},
      {{"--seed", "-1"}, "--seed needs a whole number from 0 to 2^64 - 1, not -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    std::string errors;
    const auto [events, code] = run(c.options, (root / "reference.png").string(), &errors);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(code, 2);
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
  }
}

// A trained adapter changes the picture, the more so at a larger scale; a file that holds none,
// or cannot be read, is named before any model loads.
TEST_F(KleinImageToImageTool, AnAdapterChangesThePicture) {
  // Runs a single step and returns the output file's bytes, so pictures are compared as encoded
  // files. A file that cannot be opened gives an empty string.
  const auto picture = [](const std::vector<std::string>& options, const fs::path& out) {
    std::vector<std::string> all = {"--steps", "1"};
    all.insert(all.end(), options.begin(), options.end());
    std::string errors;
    const auto [events, code] = run(all, (root / "reference.png").string(), &errors, out);
    EXPECT_EQ(code, 0) << errors;
    EXPECT_EQ(events, (std::vector<std::string>{"step 1/1", "done"}));
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string adapter = (root / "adapter.safetensors").string();
  // Each run has its own output name, so no comparison can read a picture another run left.
  const std::string plain = picture({}, root / "plain.png"), adapted = picture({"--lora", adapter}, root / "lora.png"),
                    stronger = picture({"--lora", adapter, "--lora-scale", "4"}, root / "lora-4.png");
  // An empty result would differ from any real picture and let the next comparison pass for the
  // wrong reason.
  EXPECT_FALSE(plain.empty());
  EXPECT_NE(adapted, plain);
  EXPECT_NE(stronger, adapted);

  // In order: no such file, a file of another format, a safetensors file without an adapter, a
  // scale that is no number, one that is not finite, and a scale with no adapter to apply it to.
  const struct {
    std::vector<std::string> options;
    std::string message;
  } failures[] = {
      {{"--lora", (root / "none.safetensors").string()},
       "--lora " + (root / "none.safetensors").string() +
           ": LoRA file not found: " + (root / "none.safetensors").string()},
      {{"--lora", (root / "reference.png").string()},
       "--lora " + (root / "reference.png").string() + ": safetensors file " + (root / "reference.png").string()},
      {{"--lora", (root / "weights.safetensors").string()},
       "--lora " + (root / "weights.safetensors").string() +
           " holds no LoRA adapter: no NAME.lora_A.weight with its NAME.lora_B.weight"},
      {{"--lora", adapter, "--lora-scale", "strong"}, "--lora-scale needs a number, such as 0.8, not strong"},
      {{"--lora", adapter, "--lora-scale", "inf"}, "--lora-scale needs a number, such as 0.8, not inf"},
      {{"--lora-scale", "0.8"}, "--lora-scale scales an adapter: give it with --lora FILE"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.options.back());
    std::string errors;
    const auto [events, code] = run(f.options, (root / "reference.png").string(), &errors, root / "refused.png");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(code, 2);
    EXPECT_NE(errors.find(f.message), std::string::npos) << errors;
  }
  // Only the refused runs use this name, so its absence shows that none of them wrote an output.
  EXPECT_FALSE(fs::exists(root / "refused.png"));
}

// As --help says and the engine does: after every step but the last, and only when written.
TEST_F(KleinImageToImageTool, PreviewsFollowEveryStepButTheLastWhenWritten) {
  const auto written = run({"--steps", "3", "--preview", (root / "preview.jpg").string()});
  EXPECT_EQ(written.first,
            (std::vector<std::string>{"step 1/3", "preview 1", "step 2/3", "preview 2", "step 3/3", "done"}));
  EXPECT_EQ(written.second, 0);
  // With one step the first is also the last, so no preview is due and the file is never made.
  const auto one = run({"--steps", "1", "--preview", (root / "one.jpg").string()});
  EXPECT_EQ(one.first, (std::vector<std::string>{"step 1/1", "done"}));
  EXPECT_FALSE(fs::exists(root / "one.jpg"));
  // A preview that cannot be written only loses its event: the steps go on and the exit code stays
  // 0.
  const auto unwritable = run({"--steps", "2", "--preview", (root / "no-such-folder" / "preview.jpg").string()});
  EXPECT_EQ(unwritable.first, (std::vector<std::string>{"step 1/2", "step 2/2", "done"}));
  EXPECT_EQ(unwritable.second, 0);
}

// The model is not even loaded for an output that cannot be written.
TEST_F(KleinImageToImageTool, AnOutputThatCannotBeWrittenFailsBeforeTheWork) {
  const auto missing = run({"--steps", "2"}, (root / "reference.png").string(), nullptr, root / "no-such-folder" / "o.png");
  EXPECT_EQ(missing.first, (std::vector<std::string>{"error"}));
  EXPECT_EQ(missing.second, 1);
  // The missing folder must not be created on the way to the error.
  EXPECT_FALSE(fs::exists(root / "no-such-folder"));
}

TEST_F(KleinImageToImageTool, AReferenceWhoseHeaderClaimsAHugePictureIsRefused) {
  // The PNG's header chunk made to claim 60000 x 60000 pixels, its checksum made to match.
  std::ifstream in(root / "reference.png", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A PNG starts with an 8-byte signature, then the header chunk's length and type, 4 bytes each,
  // so the width is at 16 and the height at 20. Both are big-endian: 0x0000EA60 is 60000.
  for (const size_t at : {size_t(16), size_t(20)}) {
    bytes[at] = 0;
    bytes[at + 1] = 0;
    bytes[at + 2] = 0xEA;
    bytes[at + 3] = 0x60;
  }
  uint32_t crc = 0xFFFFFFFFu;
  // The checksum covers the chunk's type and its 13 data bytes, offsets 12 to 28, but not its
  // length.
  for (size_t i = 12; i < 29; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  // The checksum follows the data, most significant byte first. A stale one could get the file
  // refused for that instead of for its size.
  for (int i = 0; i < 4; ++i) bytes[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
  const fs::path huge = root / "huge.png";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // tool opens it.
  std::ofstream(huge, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  std::string errors;
  const auto [events, code] = run({"--steps", "1"}, huge.string(), &errors);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(code, 2);
  EXPECT_NE(errors.find("cannot read " + huge.string()), std::string::npos) << errors;
}

// A reference larger than the engine generates (a camera's 6000 x 4000) gives an output of its
// shape within the engine's largest side, and the tool says so.
TEST_F(KleinImageToImageTool, AReferenceLargerThanTheEngineTakesIsScaledToItsLargestSide) {
  // Scaling 8200 to 4096 takes the height of 24 to 11.99, told as 12; the pipeline then makes it
  // 16, while 4096 is already a multiple of 16.
  platform::RgbImage wide(8200, 24);
  for (size_t i = 0; i < wide.pixels.size(); ++i) wide.pixels[i] = uint8_t(i % 251);
  const fs::path reference = root / "wide.png";
  {
    platform::files::AtomicFile file(reference.string());
    ASSERT_TRUE(platform::PngCodec::write(wide, file.stream()));
    file.commit();
  }
  std::string errors;
  const auto [events, code] = run({"--steps", "1"}, reference.string(), &errors);
  EXPECT_EQ(events, (std::vector<std::string>{"step 1/1", "done"}));
  EXPECT_EQ(code, 0);
  // The notice goes to the error output although the run succeeds.
  EXPECT_NE(errors.find("the reference is 8200 x 24; the output is scaled to 4096 x 12 (at most 4096 a side)"),
            std::string::npos)
      << errors;
  // The pipeline rounds the sides up to its multiple of 16.
  const auto out = platform::PngCodec::read((root / "out.png").string());
  // Other runs write out.png as well; the "done" event and exit code checked above tie the picture
  // to this run. The assertion guards the dereferences that follow.
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 4096);
  EXPECT_EQ(out->height, 16);
}

}  // namespace
