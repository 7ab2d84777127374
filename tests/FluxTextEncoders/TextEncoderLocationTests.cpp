/*
 * Checks where the downloader looks for models and which folders it takes as complete, working
 * only on small files in a temporary home and caches folder. Tests lay out folders with complete()
 * and cacheSnapshots(), then compare what the static lookups return while folders appear, lose
 * files or compete with each other. The places looked at depend on environment variables and on
 * the static custom folder, so SetUp sets them all before any lookup. The last test reads the
 * registry's printed listing, which shows the results of the same lookups.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "TestFiles.h"

namespace fs = std::filesystem;
using fluxtext::Qwen35Variant;
using fluxtext::Qwen3Variant;
using fluxtext::Qwen3VLVariant;
using fluxtext::TextEncoderModelDownloader;
using fluxtext::TextEncoderModelRegistry;
using D = TextEncoderModelDownloader;

namespace {

// A temporary home and caches folder; the custom models folder cleared.
class TextEncoderLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fluxtext::testfiles::freshTempDir("locations");
    home = root / "home";
    caches = root / "caches";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", caches.c_str(), 1);
    // Either variable could move the hub cache away from the home folder, where cacheSnapshots()
    // puts its files.
    unsetenv("HF_HUB_CACHE");
    unsetenv("HF_HOME");
    D::setCustomModelsDirectory(std::nullopt);
  }
  void TearDown() override {
    D::setCustomModelsDirectory(std::nullopt);
    if (oldHome) setenv("HOME", oldHome->c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
  }

  // Writes the smallest folder that counts as complete. One file named model.safetensors stands
  // for all the weights, so no numbered shards are needed.
  static void complete(const fs::path& folder, bool withConfig = true) {
    if (withConfig) fluxtext::testfiles::writeFile(folder / "config.json", "{}");
    fluxtext::testfiles::writeFile(folder / "model.safetensors", "x");
  }
  // Builds the hub cache layout, where each slash of the repository id becomes two hyphens:
  // "org/name" gives "models--org--name". Single hyphens stay as they are.
  fs::path cacheSnapshots(const std::string& repo) const {
    std::string name = "models--";
    for (char c : repo) name += c == '/' ? std::string("--") : std::string(1, c);
    return home / ".cache" / "huggingface" / "hub" / name / "snapshots";
  }

  // Read while the fixture is constructed, before SetUp replaces HOME.
  std::optional<std::string> oldHome =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  fs::path root, home, caches;
};

// Has to stay the repository id of qwen3_4B_8bit, since the tests place files under this name and
// look them up by the variant.
const std::string kQwen = "lmstudio-community/Qwen3-4B-MLX-8bit";

}  // namespace

TEST_F(TextEncoderLocationTest, DefaultAndCustomFolders) {
  EXPECT_EQ(D::modelsDirectory(), home / ".mistral" / "models");
  EXPECT_EQ(D::hubDownloadDirectory(), caches / "models");
  EXPECT_EQ(D::hubDestinations("org/name"), (std::vector<fs::path>{caches / "models" / "org" / "name"}));
  D::setCustomModelsDirectory(fs::path("/Data/models"));
  EXPECT_EQ(D::modelsDirectory(), fs::path("/Data/models"));
  EXPECT_EQ(D::hubDestinations("org/name"), (std::vector<fs::path>{"/Data/models/org/name"}));
  // With a trailing slash the last element of a std::filesystem path is empty, so this shows that
  // the folder is still recognised as "models".
  D::setCustomModelsDirectory(fs::path("/Data/models/"));
  EXPECT_EQ(D::hubDestinations("org/name"), (std::vector<fs::path>{"/Data/models/org/name"}));
  D::setCustomModelsDirectory(fs::path("/Data/store"));
  // Another folder name gives two destinations, the custom folder first and then its sibling
  // "models". Doubled and trailing slashes in the id are dropped; the trailing one would make the
  // paths compare unequal.
  EXPECT_EQ(D::hubDestinations("org//name/"), (std::vector<fs::path>{"/Data/store/org/name", "/Data/models/org/name"}));
}

// Takes away one condition at a time: no folder, all three shards without config.json, then
// config.json with shard 2 missing.
TEST_F(TextEncoderLocationTest, Qwen3Completeness) {
  auto folder = caches / "models" / "lmstudio-community" / "Qwen3-4B-MLX-8bit";
  EXPECT_FALSE(D::isQwen3ModelDownloaded(Qwen3Variant::qwen3_4B_8bit));
  fluxtext::testfiles::writeFile(folder / "model-00001-of-00003.safetensors");
  fluxtext::testfiles::writeFile(folder / "model-00003-of-00003.safetensors");
  fluxtext::testfiles::writeFile(folder / "model-00002-of-00003.safetensors");
  EXPECT_FALSE(D::isQwen3ModelDownloaded(Qwen3Variant::qwen3_4B_8bit));  // no config.json
  fluxtext::testfiles::writeFile(folder / "config.json", "{}");
  fs::remove(folder / "model-00002-of-00003.safetensors");
  EXPECT_FALSE(D::isQwen3ModelDownloaded(Qwen3Variant::qwen3_4B_8bit));
  // Adds model.safetensors beside shards 1 and 3. The folder now counts as complete although shard
  // 2 is still missing.
  complete(folder);
  EXPECT_EQ(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit), folder);
  EXPECT_TRUE(D::isQwen3ModelDownloaded(TextEncoderModelRegistry::shared().defaultQwen3Model()));
}

// Of the revisions "3f2a" and "9c1d" the second sorts last and is used. When it loses its
// config.json the lookup finds nothing and does not go back to the complete older one.
TEST_F(TextEncoderLocationTest, HubCacheTakesLastSortedRevisionOnly) {
  auto snapshots = cacheSnapshots(kQwen);
  complete(snapshots / "3f2a");
  complete(snapshots / "9c1d");
  EXPECT_EQ(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit), snapshots / "9c1d");
  fs::remove(snapshots / "9c1d" / "config.json");
  EXPECT_FALSE(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit));

  auto mistral = TextEncoderModelRegistry::shared().defaultModel();
  auto mistralSnapshots = cacheSnapshots(mistral.repoId);
  complete(mistralSnapshots / "3f2a");
  complete(mistralSnapshots / "9c1d");
  EXPECT_EQ(D::findModelPath(mistral), mistralSnapshots / "9c1d");
}

// The hub cache is where the hub's own tools keep it: $HF_HUB_CACHE here, not under the home folder.
TEST_F(TextEncoderLocationTest, HubCacheFollowsTheHubsEnvironment) {
  const fs::path cache = root / "hf-cache";
  setenv("HF_HUB_CACHE", cache.c_str(), 1);
  // A complete copy in the home cache is ignored while HF_HUB_CACHE points elsewhere.
  complete(cacheSnapshots(kQwen) / "rev");
  EXPECT_FALSE(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit));
  const fs::path snapshot = cache / "models--lmstudio-community--Qwen3-4B-MLX-8bit" / "snapshots" / "rev";
  complete(snapshot);
  EXPECT_EQ(D::hubCacheRoot(), cache);
  EXPECT_EQ(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit), snapshot);
  // TearDown does not remove this variable, so the test does it itself.
  unsetenv("HF_HUB_CACHE");
}

TEST_F(TextEncoderLocationTest, MistralLookupOrder) {
  auto mistral = TextEncoderModelRegistry::shared().defaultModel();
  auto download = caches / "models" / "lmstudio-community" / "Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit";
  // The folder under the home directory is flat: owner and name are joined by two hyphens instead
  // of being nested.
  auto flat = home / ".mistral" / "models" / "lmstudio-community--Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit";
  complete(cacheSnapshots(mistral.repoId) / "rev");
  // A download folder with config.json but missing shards hides the cache copy.
  fluxtext::testfiles::writeFile(download / "config.json", "{}");
  fluxtext::testfiles::writeFile(download / "model-00001-of-00002.safetensors");
  // hubCachePath settles on the download folder because of its config.json, without asking for all
  // shards. findModelPath then rejects it for the missing shard 2, and the complete cache copy is
  // not tried.
  EXPECT_EQ(D::hubCachePath(mistral), download);
  EXPECT_FALSE(D::findModelPath(mistral));
  complete(flat);
  EXPECT_EQ(D::findModelPath(mistral), flat);
  EXPECT_TRUE(D::isModelDownloaded(mistral));
}

// The hub cache counts for some lookups only. Qwen3-VL finds it when given the registry row but
// not when given the variant; Qwen3.5 is reported as downloaded only once the download folder is
// filled.
TEST_F(TextEncoderLocationTest, VisionFamiliesAndCache) {
  auto vlRow = TextEncoderModelRegistry::shared().qwen3VLModel(fluxtext::KleinVariant::klein4B);
  complete(cacheSnapshots(vlRow.repoId) / "only");
  EXPECT_EQ(D::findQwen3VLModelPath(vlRow), cacheSnapshots(vlRow.repoId) / "only");
  EXPECT_FALSE(D::findQwen3VLModelPath(vlRow.variant));
  auto q35 = *TextEncoderModelRegistry::shared().qwen35Model(Qwen35Variant::qwen35_4B_8bit);
  complete(cacheSnapshots(q35.repoId) / "only");
  EXPECT_FALSE(D::isQwen35ModelDownloaded(Qwen35Variant::qwen35_4B_8bit));
  complete(caches / "models" / "mlx-community" / "Qwen3.5-4B-MLX-8bit");
  EXPECT_TRUE(D::isQwen35ModelDownloaded(Qwen35Variant::qwen35_4B_8bit));
  EXPECT_TRUE(D::findQwen35ModelPath(q35).has_value());
}

TEST_F(TextEncoderLocationTest, ReconfigureSetsNetworkMonitorSwitch) {
  // Starts from "0" to show that the call overwrites a value already set.
  setenv("CI_DISABLE_NETWORK_MONITOR", "0", 1);
  D::reconfigureHubApi();
  EXPECT_STREQ(std::getenv("CI_DISABLE_NETWORK_MONITOR"), "1");
}

TEST_F(TextEncoderLocationTest, MistralListingShowsStatusAndPath) {
  auto flat = home / ".mistral" / "models" / "lmstudio-community--Mistral-Small-3.2-24B-Instruct-2506-MLX-6bit";
  complete(flat);
  testing::internal::CaptureStdout();
  TextEncoderModelRegistry::shared().printAvailableModels();
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 can match only at the start, so a result of 0 means that the output
  // begins with this text.
  EXPECT_EQ(
      out.rfind("\nAvailable Mistral Small 3.2 Models:\n" + std::string(70, '=') + "\n\n  Mistral Small 3.2 (BF16)\n",
                0),
      0u)
      << out;
  // Only the 6-bit model is on disk, so its row has a path line. The ~14GB row has none and is
  // followed directly by the closing rule.
  EXPECT_NE(out.find("  Size: ~19GB\n  Status: Downloaded\n  Path: " + flat.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Size: ~14GB\n  Status: Not downloaded\n\n" + std::string(70, '=') + "\n"), std::string::npos)
      << out;
}
