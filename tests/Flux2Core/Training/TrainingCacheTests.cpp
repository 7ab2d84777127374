#include <gtest/gtest.h>

#include "Flux2Core/Configuration/VAEConfig.h"
#include "Flux2Core/Training/Data/LatentCache.h"
#include "Flux2Core/Training/Data/TextEmbeddingCache.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/VAE/AutoencoderKLFlux2.h"
#include "Tensor/IO.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "tests/Flux2Core/Training/TrainingFakes.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"

namespace flux2::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder and a fresh call counter. Images go to root/data, which config()
// names as the dataset folder.
class LatentCacheTest : public TrainingFolderTest {
 protected:
  void SetUp() override {
    TrainingFolderTest::SetUp();
    tensor::random::seed(3);
    vae = std::make_shared<CountingVAE>();
  }
  LoRATrainingConfig config() {
    auto c = LoRATrainingConfig::minimal8GB(root / "data", root / "out");
    c.imageSize = 16;
    // Keeps batches in parser order, so the tests need no seed for the dataset.
    c.shuffleDataset = false;
    c.batchSize = 2;
    return c;
  }
  void addImages(int count, const std::string& prefix = "img") {
    for (int i = 0; i < count; ++i) {
      // The third argument differs per image: 0, 20, 40 and so on. From i = 13 on, 260 would wrap
      // to 4 in the byte.
      writePng(root / "data" / (prefix + std::to_string(i) + ".png"), pattern(40, 30, uint8_t(i * 20)));
      writeText(root / "data" / (prefix + std::to_string(i) + ".txt"), "caption " + std::to_string(i));
    }
  }
  std::shared_ptr<CountingVAE> vae;
};

TEST_F(LatentCacheTest, PreEncodeWritesInRunsOfFourAndReusesFiles) {
  vae = std::make_shared<CountingVAE>(/*real=*/true);
  addImages(5);
  TrainingDataset dataset(config());
  LatentCache cache(config());
  EXPECT_EQ(cache.cacheDirectory(), root / "data" / ".latent_cache");
  std::vector<std::pair<int64_t, int64_t>> progress;
  // Five images are encoded as a run of four and a run of one, while progress is reported once per
  // image. The return value counts the images covered, not the VAE calls.
  EXPECT_EQ(cache.preEncodeDataset(dataset, *vae, [&](int64_t d, int64_t t) { progress.emplace_back(d, t); }), 5);
  EXPECT_EQ(vae->calls, (std::vector<int64_t>{4, 1}));
  EXPECT_EQ(progress.size(), 5u);
  // The name is made of the stem, the size in pixels and a fixed suffix. The stored tensor has no
  // batch axis: {4, 2, 2} for a 16 × 16 picture.
  const fs::path file = root / "data" / ".latent_cache" / "img3_16x16_latent_v2.safetensors";
  ASSERT_TRUE(fs::exists(file));
  const auto saved = tensor::io::loadSafetensors(file.string());
  EXPECT_EQ(saved.arrays.size(), 1u);
  EXPECT_EQ(saved.arrays.at("latent").shape(), (tensor::Shape{4, 2, 2}));
  EXPECT_TRUE(saved.metadata.empty());
  EXPECT_EQ(cache.getStatistics().memoryCacheCount, 5);

  // A later run finds every file and calls the VAE for none of them.
  vae->calls.clear();
  progress.clear();
  // A new object starts with empty memory, so whatever it finds must come from the files the first
  // one wrote.
  LatentCache again(config());
  EXPECT_EQ(again.preEncodeDataset(dataset, *vae, [&](int64_t d, int64_t t) { progress.emplace_back(d, t); }), 5);
  EXPECT_TRUE(vae->calls.empty());
  ASSERT_EQ(progress.size(), 5u);
  // The count starts at one and the total stays fixed: (1, 5) first, (5, 5) last, also when
  // nothing is encoded.
  for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(progress[size_t(i)], (std::pair<int64_t, int64_t>{i + 1, 5}));
  EXPECT_TRUE(again.isCached("img3.png"));
  const auto latent = again.getLatent("img3.png");
  ASSERT_TRUE(latent);
  EXPECT_EQ(latent->toVector<float>(), saved.arrays.at("latent").toVector<float>());
  const auto stats = again.getStatistics();
  EXPECT_EQ(stats.diskCacheCount, 5);
  // Finding the files did not load them. Only the latent fetched with getLatent above is held in
  // memory, hence 1 and not 5.
  EXPECT_EQ(stats.memoryCacheCount, 1);

  again.clearCache();
  EXPECT_EQ(again.getStatistics().diskCacheCount, 0);
  EXPECT_FALSE(again.isCached("img3.png"));
}

TEST_F(LatentCacheTest, KeysBySizeMemorySwitchAndBrokenFiles) {
  addImages(2);
  LatentCache cache(config(), root / "cache", /*useMemoryCache=*/false);
  // Channels, rows, columns: 3 columns go with 24 pixels and 2 rows with 16. Unequal sides would
  // reveal swapped sizes in the file name.
  const auto latent = tensor::random::normal({4, 2, 3}, tensor::float32, 0, 1, tensor::random::key(1));
  latent.eval();
  cache.saveLatent(latent, "cat.png", 24, 16);
  EXPECT_TRUE(fs::exists(root / "cache" / "cat_24x16_latent_v2.safetensors"));
  EXPECT_FALSE(cache.isCached("cat.png"));  // asked at imageSize × imageSize
  EXPECT_TRUE(cache.getLatent("cat.png", 24, 16));
  // With memory switched off neither the save nor the read above leaves an entry, so the later
  // reads in this test also come from disk.
  EXPECT_EQ(cache.getStatistics().memoryCacheCount, 0);
  EXPECT_EQ(LatentCache::memoryKey("cat.png", 1024, 768), "cat.png_1024x768");

  // A file without the "latent" tensor reads as absent; getLatents encodes it again.
  tensor::io::saveSafetensors((root / "cache" / "img0_16x16_latent_v2.safetensors").string(), {{"other", latent}});
  EXPECT_FALSE(cache.getLatent("img0.png"));
  TrainingDataset dataset(config());
  dataset.startEpoch();
  auto batch = dataset.nextBatch();
  ASSERT_TRUE(batch);
  try {
    // Without a VAE a missing latent cannot be made, so the call throws instead of returning a
    // partial batch.
    cache.getLatents(*batch);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::latentNotCached);
    // Only the common start of the name is compared, because the parser decides which image comes
    // first.
    EXPECT_TRUE(std::string(e.what()).starts_with("Latent not cached for: img")) << e.what();
  }
  const auto latents = cache.getLatents(*batch, vae.get());
  EXPECT_EQ(latents.shape(), (tensor::Shape{2, 4, 2, 2}));
  // Missing latents are encoded one at a time here, giving {1, 1}, unlike the runs of four in
  // preEncodeDataset.
  EXPECT_EQ(vae->calls, (std::vector<int64_t>{1, 1}));
  // The fresh latent has replaced the unusable file; since memory is off, this read proves it.
  EXPECT_TRUE(cache.getLatent("img0.png"));
}

TEST_F(LatentCacheTest, ControlImagesMatchByStem) {
  addImages(3);
  writePng(root / "control" / "img0.png", pattern(10, 10));
  // Shares its stem with img0.png, so the two files count as one control image. With img1 that
  // makes 2, and img2 stays without a match.
  writeJpeg(root / "control" / "img0.jpg", pattern(10, 10));
  writePng(root / "control" / "img1.png", pattern(12, 8));
  writeText(root / "control" / "notes.txt", "x");
  TrainingDataset dataset(config());
  LatentCache cache(config(), root / "work" / "latents");
  // The log lines checked below are captured in debug mode. The switch is static, so it is set
  // back before the checks.
  Flux2Debug::enableDebugMode();
  ::testing::internal::CaptureStdout();
  auto controls = cache.preEncodeControlImages(root / "control", dataset, *vae);
  auto again = cache.preEncodeControlImages(root / "control", dataset, *vae);
  auto missing = cache.preEncodeControlImages(root / "nothing", dataset, *vae);
  const std::string log = ::testing::internal::GetCapturedStdout();
  Flux2Debug::setNormalMode();
  EXPECT_EQ(controls.size(), 2u);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(vae->calls.size(), 2u);  // the second pass reads the files
  // The control cache is a sibling of the latent directory: work/latents leads to
  // work/.control_latent_cache.
  EXPECT_TRUE(fs::exists(root / "work" / ".control_latent_cache" / "img1_16x16_control_v2.safetensors"));
  EXPECT_NE(log.find("[LatentCache] Found 2 control images in"), std::string::npos);
  // This line comes from the second pass, which encodes nothing.
  EXPECT_NE(log.find("[LatentCache] Pre-encoded 2 control latents (2 from cache, 0 new)"), std::string::npos);
  EXPECT_NE(log.find("[LatentCache] Warning: Only 2/3 targets have matching control images"), std::string::npos);
  EXPECT_NE(log.find("[LatentCache] No files found in control path: " + (root / "nothing").string()),
            std::string::npos);
}

TEST_F(LatentCacheTest, StatisticsOfTheFolder) {
  LatentCache cache(config(), root / "stats");
  // 3 << 20 is 3,145,728 bytes, which is 3.00 MB at 1,048,576 bytes each. The content is no valid
  // tensor file; statistics go by extension and size, so other.bin is left out.
  writeText(root / "stats" / "big.safetensors", std::string(3 << 20, 'x'));
  writeText(root / "stats" / "other.bin", "x");
  const auto stats = cache.getStatistics();
  EXPECT_EQ(stats.diskCacheCount, 1);
  EXPECT_FLOAT_EQ(stats.diskCacheSizeMB, 3.0f);
  EXPECT_EQ(stats.summary(), "Latent Cache Statistics:\n  Memory cache: 0 entries\n  Disk cache: 1 files (3.00 MB)");
  // A folder that has vanished counts as zero files and does not throw.
  fs::remove_all(root / "stats");
  EXPECT_EQ(cache.getStatistics().diskCacheCount, 0);
}

class TextEmbeddingCacheTest : public TrainingFolderTest {};

TEST_F(TextEmbeddingCacheTest, KeysFilesAndClearing) {
  EXPECT_EQ(TextEmbeddingCache::key(""), "emb_0000000000001505");
  // Fits a running hash h * 33 + byte begun at 5381: 177670 after 'a', 5863208 after 'b',
  // 193485963 after 'c', which is 0xb885c8b.
  EXPECT_EQ(TextEmbeddingCache::key("abc"), "emb_000000000b885c8b");
  // Two UTF-8 bytes, taken as unsigned: 5381 * 33 + 195 = 177768, then * 33 + 169 = 5866513, or
  // 0x598411. Signed bytes would give another key and orphan existing files.
  EXPECT_EQ(TextEmbeddingCache::key("\xc3\xa9"), "emb_0000000000598411");
  // Prompts are hashed as written; neither case nor spacing is normalised.
  EXPECT_NE(TextEmbeddingCache::key("A cat"), TextEmbeddingCache::key("a cat"));
  EXPECT_NE(TextEmbeddingCache::key("a cat"), TextEmbeddingCache::key("a  cat"));

  const auto pooled = tensor::Array::fromVector(std::vector<float>{1, 2}, {2});
  const auto hidden = tensor::Array::fromVector(std::vector<float>{3, 4, 5, 6}, {1, 2, 2});
  TextEmbeddingCache cache(root / "emb");
  cache.saveEmbeddings(pooled, hidden, "a cat");
  // Saving the same prompt again replaces its entry, so the count stays 1.
  cache.saveEmbeddings(pooled, hidden, "a cat");
  EXPECT_EQ(cache.count(), 1);
  EXPECT_TRUE(fs::exists(root / "emb" / (TextEmbeddingCache::key("a cat") + ".safetensors")));

  // Another cache object on the folder (as in a later run) finds it.
  TextEmbeddingCache later(root / "emb");
  EXPECT_TRUE(later.isCached("a cat"));
  // count() covers memory only, while isCached also looks on disk. The count rises to 1 once
  // getEmbeddings has loaded the file.
  EXPECT_EQ(later.count(), 0);
  const auto found = later.getEmbeddings("a cat");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hidden.toVector<float>(), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_EQ(later.count(), 1);
  EXPECT_FALSE(later.getEmbeddings("a dog"));

  tensor::io::saveSafetensors((root / "emb" / (TextEmbeddingCache::key("half") + ".safetensors")).string(),
                              {{"pooled", pooled}});
  // isCached is satisfied by the file's presence; getEmbeddings needs both tensors and returns
  // nothing when "hidden" is absent.
  EXPECT_TRUE(later.isCached("half"));
  EXPECT_FALSE(later.getEmbeddings("half"));
  // clearCache also removes files it did not write. The folder itself remains, since is_empty
  // would throw on a missing path.
  writeText(root / "emb" / "foreign.safetensors", "x");
  later.clearCache();
  EXPECT_EQ(later.count(), 0);
  EXPECT_TRUE(fs::is_empty(root / "emb"));
}

}  // namespace
}  // namespace flux2::testing
