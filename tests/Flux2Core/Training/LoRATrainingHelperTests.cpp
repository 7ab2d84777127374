/*
 * Checks how images and captions are turned into the latents and embeddings that LoRA training
 * reads. Sizes are snapped first, then pictures go through a VAE and captions through a text
 * encoder. Counting fakes stand in for both models, so the tests can assert how often and in what
 * order they are loaded, called and unloaded. The same preparation is run from memory, from files
 * and in memory-separated phases, and the last test covers closures that encode a caption on
 * demand.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Training/LoRATrainingHelper.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "tests/Flux2Core/Training/TrainingFakes.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"

namespace flux2::testing {
namespace {

using H = LoRATrainingHelper;

TEST(LoRATrainingHelperTest, ResizeRule) {
  const struct {
    int w, h;
    std::optional<int64_t> max;
    int ow, oh;
  } cases[] = {{200, 200, {}, 256, 256},      {300, 100, {}, 288, 256},     {1000, 1000, {}, 992, 992},
               {4000, 3000, 1024, 1024, 768}, {4000, 500, 1024, 1024, 256}, {1024, 768, 1024, 1024, 768}};
  // The expected sides are multiples of 32 and at least 256: 300 becomes 288 = 9 · 32 and 1000
  // becomes 992 = 31 · 32. With a maximum of 1024, 4000 x 500 scales to 1024 x 128 and its height
  // is then raised to 256, so the minimum wins over the aspect ratio.
  for (const auto& c : cases) {
    const auto out = H::resizeToValidDimensions(platform::RgbImage(c.w, c.h), c.max);
    EXPECT_EQ(out.width, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.oh) << c.w << "x" << c.h;
  }
  EXPECT_EQ(H::finalCaption("a cat", "ohwx"), "ohwx, a cat");
  // An empty trigger word counts as no trigger, so no stray comma is put before the caption.
  EXPECT_EQ(H::finalCaption("a cat", ""), "a cat");
  EXPECT_EQ(H::finalCaption("a cat", std::nullopt), "a cat");
  // The second term is only about 0.166, so the tolerance has to stay far below it for a lost term
  // to be noticed.
  EXPECT_NEAR(H::estimateMemoryGB(Flux2Model::klein4B, 10, {1024, 1024}), 25 + 170.0 / 1024, 1e-4);
}

class LoRATrainingHelperDataTest : public TrainingFolderTest {
 protected:
  // Two of the three captions are equal, which lets the tests tell work done per image from work
  // done per distinct caption.
  std::vector<H::TrainingImage> images() {
    return {
        {"a.png", pattern(1024, 768), "cat"}, {"b.png", pattern(300, 300), "dog"}, {"c.png", pattern(256, 256), "cat"}};
  }
  CountingVAE vae;
  CountingTextEncoder encoder;
};

TEST_F(LoRATrainingHelperDataTest, OneLatentPerImageOneEmbeddingPerCaption) {
  std::vector<std::pair<int64_t, int64_t>> progress;
  const auto data = H::prepareTrainingData(images(), vae, encoder, "ohwx", std::nullopt,
                                           [&](int64_t d, int64_t t) { progress.emplace_back(d, t); });
  ASSERT_EQ(data.latents.size(), 3u);
  // Channels, height, width without a batch axis: 768 / 8 = 96 and 1024 / 8 = 128.
  EXPECT_EQ(data.latents[0].latent.shape(), (tensor::Shape{4, 96, 128}));
  EXPECT_EQ(data.latents[0].width, 1024);
  EXPECT_EQ(data.latents[0].height, 768);
  EXPECT_EQ(data.latents[1].width, 288);
  EXPECT_FALSE(data.latents[0].controlLatent);
  EXPECT_EQ(data.embeddings.size(), 2u);
  // The key already contains the trigger word, so a lookup with the bare caption would miss.
  EXPECT_EQ(data.embeddings.at("ohwx, cat").caption, "ohwx, cat");
  // The third image repeats "cat" and causes no further encoding.
  EXPECT_EQ(encoder.encoded, (std::vector<std::string>{"ohwx, cat", "ohwx, dog"}));
  EXPECT_EQ(encoder.loads, 1);
  EXPECT_TRUE(encoder.loaded);  // left loaded
  // Progress counts images from 1, not captions: the total is 3 although two captions are encoded.
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {2, 3}, {3, 3}}));

  const auto empty = H::prepareTrainingData(std::vector<H::TrainingImage>{}, vae, encoder);
  EXPECT_TRUE(empty.latents.empty() && empty.embeddings.empty());
}

// The valid file comes first in the list, so a helper that decoded and encoded file by file would
// have called the VAE before reaching the broken one.
TEST_F(LoRATrainingHelperDataTest, FilesAreDecodedBeforeAnyEncoding) {
  writePng(root / "a.png", pattern(256, 256));
  writeText(root / "broken.png", "nope");
  try {
    H::prepareTrainingData(
        std::vector<std::pair<std::filesystem::path, std::string>>{{root / "a.png", "x"}, {root / "broken.png", "y"}},
        vae, encoder);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::failedToLoadImage);
    // The message carries the bare file name without its folder.
    EXPECT_EQ(std::string(e.what()), "Failed to load image: broken.png");
  }
  EXPECT_TRUE(vae.calls.empty());
  const auto data = H::prepareTrainingData(
      std::vector<std::pair<std::filesystem::path, std::string>>{{root / "a.png", "x"}}, vae, encoder);
  EXPECT_EQ(data.latents[0].filename, "a.png");
}

TEST_F(LoRATrainingHelperDataTest, MemorySeparatedPhases) {
  std::vector<std::string> order;
  auto vaeShared = std::make_shared<CountingVAE>();
  auto encoderShared = std::make_shared<CountingTextEncoder>();
  // Starts out loaded, so the helper must use the encoder as the loader hands it over; a second
  // load would show up in the loads counter below.
  encoderShared->loaded = true;
  auto run = [&](const std::vector<H::TrainingImage>& input) {
    // The log is shared by both runs and must be emptied, or the second expectation would also see
    // the first run's phases.
    order.clear();
    return H::prepareTrainingDataMemoryOptimized(
        input,
        [&] {
          order.push_back("vae loader");
          return vaeShared;
        },
        [&] {
          order.push_back("encoder loader");
          return encoderShared;
        },
        "ohwx", 512,
        [&](const std::string& phase, int64_t d, int64_t t) {
          order.push_back(phase + " " + std::to_string(d) + "/" + std::to_string(t));
        });
  };
  const auto data = run(images());
  // The encoder loader may run only after the last latent is done, which is what keeps the two
  // models' work apart. Totals switch from 3 images to 2 distinct captions for the embedding
  // phase.
  EXPECT_EQ(order, (std::vector<std::string>{"Loading VAE... 0/3", "vae loader", "Encoding latents 0/3",
                                             "Encoding latents 1/3", "Encoding latents 2/3", "Encoding latents 3/3",
                                             "Loading text encoder... 0/3", "encoder loader", "Encoding embeddings 0/2",
                                             "Encoding embeddings 1/2", "Encoding embeddings 2/2", "Ready 3/3"}));
  EXPECT_EQ(data.latents[0].width, 512);
  EXPECT_EQ(encoderShared->unloads, 1);
  EXPECT_EQ(encoderShared->loads, 0);

  // Without images both loaders are still called and the encoder is still unloaded; the counter of
  // 2 below adds up both runs.
  run({});
  EXPECT_EQ(order, (std::vector<std::string>{"Loading VAE... 0/0", "vae loader", "Encoding latents 0/0",
                                             "Loading text encoder... 0/0", "encoder loader", "Encoding embeddings 0/0",
                                             "Ready 0/0"}));
  EXPECT_EQ(encoderShared->unloads, 2);
}

TEST_F(LoRATrainingHelperDataTest, LazyEncoderIsReplacedOnceUnloadedElsewhere) {
  std::vector<std::shared_ptr<CountingTextEncoder>> made;
  auto callback = H::createLazyTextEncoderClosure([&] {
    made.push_back(std::make_shared<CountingTextEncoder>());
    return made.back();
  });
  // The log lines counted below are looked for in captured standard output, so debug mode has to
  // be on before the first call.
  Flux2Debug::enableDebugMode();
  ::testing::internal::CaptureStdout();
  callback("a");
  callback("bb");
  // Unloads the encoder behind the closure's back; the next call must notice and ask the factory
  // for a new one instead of reusing this one.
  made[0]->unload();
  const auto out = callback("ccc");
  const std::string log = ::testing::internal::GetCapturedStdout();
  Flux2Debug::setNormalMode();
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->encoded, (std::vector<std::string>{"a", "bb"}));
  EXPECT_EQ(out.toVector<float>()[0], 3.0f);
  size_t lines = 0;
  // The first search needs the full loading message, the later ones just its tag, so another
  // tagged line after the first load would raise the count too. Two loads give two lines.
  for (size_t at = log.find("[LazyTextEncoderCache] Loading text encoder for DOP..."); at != std::string::npos;
       at = log.find("[LazyTextEncoderCache]", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u);

  auto plain = std::make_shared<CountingTextEncoder>();
  auto direct = H::createTextEncoderClosure(plain);
  direct("x");
  direct("y");
  // Two calls share a single load, since the closure keeps using the encoder it was given.
  EXPECT_EQ(plain->loads, 1);
}

}  // namespace
}  // namespace flux2::testing
