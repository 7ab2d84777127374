/*
 * Checks where the store looks for a model, when a folder counts as complete, and when downloading
 * or deleting is refused. The tests build small folders and symbolic links under one temporary
 * root and ask the downloader's static methods about them; nothing is fetched. These methods
 * depend on process-wide settings for the models folder, the path overrides and the hub cache, so
 * the fixture sets up all three before a test and resets them afterwards. The last test covers the
 * texts of the error type.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Loading/Flux2ModelDownloader.h"
#include "TempHome.h"
#include "tests/Support/ThrownError.h"

namespace fs = std::filesystem;
using flux2::Flux2DownloadError;
using flux2::Flux2Error;
using flux2::Flux2ModelDownloader;
using flux2::ModelRegistry;
using TV = ModelRegistry::TransformerVariant;
using VV = ModelRegistry::VAEVariant;
using TE = ModelRegistry::TextEncoderVariant;
using MC = ModelRegistry::ModelComponent;
using OC = ModelRegistry::OverridableComponent;

namespace {

// A models folder and a hub cache under one temporary folder.
class ModelStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = flux2test::freshDir("store");
    models = root / "models";
    cache = root / "hub";
    ModelRegistry::setCustomModelsDirectory(models);
    ModelRegistry::clearPathOverrides();
    Flux2ModelDownloader::setLegacyHubCacheDirectory(cache);
  }
  void TearDown() override {
    ModelRegistry::setCustomModelsDirectory(std::nullopt);
    ModelRegistry::clearPathOverrides();
    Flux2ModelDownloader::setLegacyHubCacheDirectory(std::nullopt);
  }

  // A small set that counts as complete: a config and one weight file without a shard number.
  // Tests that want an incomplete folder write config.json alone.
  static void complete(const fs::path& folder) {
    flux2test::writeFile(folder / "config.json", "{}");
    flux2test::writeFile(folder / "model.safetensors");
  }

  fs::path root, models, cache;
};

const MC klein = MC::transformer(TV::klein4B_bf16);

}  // namespace

TEST_F(ModelStoreTest, CompletenessRule) {
  struct Case {
    std::vector<std::string> files;
    bool complete;
  };
  // Complete means a config.json or model_index.json plus weights, with each shard that the names
  // announce: 00001-of-00002 alone lacks its second half. A full set of shards without a config,
  // as in the fourth case, isn't enough.
  const Case cases[] = {
      {{"config.json", "model.safetensors"}, true},
      {{"config.json", "x-00001-of-00002.safetensors"}, false},
      {{"config.json", "x-00001-of-00002.safetensors", "x-00002-of-00002.safetensors"}, true},
      {{"x-00001-of-00001.safetensors"}, false},
      {{"model_index.json", "flux-2-klein-4b.safetensors"}, true},
      {{"config.json", "diffusion_pytorch_model.safetensors"}, true},
      {{"config.json"}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto folder = root / ("case" + std::to_string(i++));
    fs::create_directories(folder);
    for (const auto& f : c.files) flux2test::writeFile(folder / f);
    EXPECT_EQ(Flux2ModelDownloader::isCompleteModel(folder), c.complete) << c.files.back();
  }
}

TEST_F(ModelStoreTest, SearchOrder) {
  EXPECT_FALSE(Flux2ModelDownloader::isDownloaded(klein));
  // A model that is simply absent gives no reason. The later tests expect one for an incomplete
  // override and for a dangling link.
  EXPECT_FALSE(Flux2ModelDownloader::unavailableReason(klein).has_value());

  // Hub cache: only the last revision in name order counts.
  auto snapshots = cache / "models--black-forest-labs--FLUX.2-klein-4B" / "snapshots";
  complete(snapshots / "aaa");
  flux2test::writeFile(snapshots / "bbb" / "config.json");
  // bbb sorts after aaa and is incomplete, and the search doesn't fall back to the complete aaa.
  EXPECT_FALSE(Flux2ModelDownloader::findModelPath(klein));
  complete(snapshots / "bbb");
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(klein), snapshots / "bbb");

  // The organisation/name folder comes before the cache, the store folder before both.
  complete(models / "black-forest-labs" / "FLUX.2-klein-4B");
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(klein), models / "black-forest-labs" / "FLUX.2-klein-4B");
  // The standard VAE shares the klein repository, so that whole folder serves it too.
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(MC::vae(VV::standard)),
            models / "black-forest-labs" / "FLUX.2-klein-4B");
  // All three places now hold a complete copy, so the result shows the precedence of the store
  // folder.
  complete(ModelRegistry::localPath(klein));
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(klein), ModelRegistry::localPath(klein));
  EXPECT_TRUE(ModelRegistry::isDownloaded(klein));
}

// Without a setting the hub cache is where the hub's own tools keep it ($HF_HUB_CACHE here).
TEST_F(ModelStoreTest, TheHubCacheFollowsTheHubsEnvironment) {
  // Undoes the fixture's explicit setting, which would otherwise hide the environment. The folder
  // hf-cache differs from the fixture's hub folder, so a hit can only come through the variable.
  Flux2ModelDownloader::setLegacyHubCacheDirectory(std::nullopt);
  flux2test::ScopedEnv hubCache("HF_HUB_CACHE", (root / "hf-cache").string());
  const fs::path snapshot = root / "hf-cache" / "models--black-forest-labs--FLUX.2-klein-4B" / "snapshots" / "rev";
  complete(snapshot);
  EXPECT_EQ(Flux2ModelDownloader::legacyHubCacheDirectory(), root / "hf-cache");
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(klein), snapshot);
}

TEST_F(ModelStoreTest, OverrideEndsTheSearch) {
  // The complete copy in the store folder is there to be ignored: the override has only a config,
  // and the model must count as missing instead of being taken from the store.
  complete(ModelRegistry::localPath(klein));
  auto over = root / "override";
  flux2test::writeFile(over / "config.json");
  ModelRegistry::setPathOverride(over.string(), OC::transformer(TV::klein4B_bf16));
  auto at = Flux2ModelDownloader::location(klein);
  EXPECT_TRUE(at.isOverride);
  EXPECT_FALSE(Flux2ModelDownloader::isDownloaded(klein));
  EXPECT_EQ(Flux2ModelDownloader::unavailableReason(klein),
            "Flux.2 Transformer (klein4b-bf16)'s path override (" + over.string() +
                ") holds no complete model \u2014 restore the files there or clear the override.");
  EXPECT_TRUE(Flux2ModelDownloader::isRelocated(klein));
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { Flux2ModelDownloader::deleteModel(klein); }),
            Flux2Error::Kind::deletionRefusedForOverride);
  complete(over);
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(klein), over);
}

TEST_F(ModelStoreTest, TextEncodersShareOneRepositoryAndNoOverride) {
  for (auto v : TE::allCases()) EXPECT_FALSE(Flux2ModelDownloader::location(MC::textEncoder(v)).isOverride);
  // The variants look in the same organisation/name folder, so one complete copy makes each of
  // them count as downloaded.
  complete(models / "mistralai" / "Mistral-Small-3.2-24B-Instruct-2506");
  for (auto v : TE::allCases()) EXPECT_TRUE(Flux2ModelDownloader::isDownloaded(MC::textEncoder(v)));
}

TEST_F(ModelStoreTest, DestinationProblems) {
  auto folder = ModelRegistry::localPath(klein);
  flux2test::writeFile(folder / "config.json");
  // An incomplete folder with plain files is no problem, since a download can fill it.
  EXPECT_FALSE(Flux2ModelDownloader::destinationProblem(klein, folder).has_value());
  flux2test::writeFile(root / "target" / "m-00001-of-00002.safetensors");
  // The link works, but its name announces two shards, so the missing m-00002-of-00002.safetensors
  // in the message is worked out from the name of the first.
  fs::create_symlink(root / "target" / "m-00001-of-00002.safetensors", folder / "m-00001-of-00002.safetensors");
  auto relocated = Flux2ModelDownloader::destinationProblem(klein, folder);
  ASSERT_TRUE(relocated);
  EXPECT_EQ(relocated->kind(), Flux2Error::Kind::weightsRelocated);
  EXPECT_EQ(relocated->description(), "Flux.2 Transformer (klein4b-bf16) at " + folder.string() +
                                          " holds relocated weight files (symlinks) but is incomplete "
                                          "(m-00002-of-00002.safetensors) \u2014 restore the missing files at the "
                                          "relocation target; downloading here would replace the live links with local "
                                          "copies.");
  // Shard 2 now dangles while shard 1 still resolves. The unreachable link takes precedence over
  // the relocated but incomplete finding, and names() lists only the dangling file.
  fs::create_symlink(root / "gone" / "m-00002-of-00002.safetensors", folder / "m-00002-of-00002.safetensors");
  auto unreachable = Flux2ModelDownloader::destinationProblem(klein, folder);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->kind(), Flux2Error::Kind::weightsUnreachable);
  EXPECT_EQ(unreachable->names(), (std::vector<std::string>{"m-00002-of-00002.safetensors"}));
  EXPECT_EQ(Flux2ModelDownloader::unavailableReason(klein), unreachable->description());
}

TEST_F(ModelStoreTest, DeleteRemovesFoundCopyButNotRelocated) {
  EXPECT_NO_THROW(Flux2ModelDownloader::deleteModel(klein));  // absent: nothing to do
  auto folder = ModelRegistry::localPath(klein);
  complete(folder);
  Flux2ModelDownloader::deleteModel(klein);
  EXPECT_FALSE(fs::exists(folder));

  flux2test::writeFile(folder / "config.json");
  flux2test::writeFile(root / "ext" / "model.safetensors");
  // Only the weights are a link and config.json is a plain file; one link is enough to make the
  // model relocated.
  fs::create_symlink(root / "ext" / "model.safetensors", folder / "model.safetensors");
  EXPECT_TRUE(Flux2ModelDownloader::isRelocated(klein));
  try {
    Flux2ModelDownloader::deleteModel(klein);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::deletionRefusedForRelocatedWeights);
  }
  // The refusal comes before anything is removed, so the plain file is still there.
  EXPECT_TRUE(fs::exists(folder / "config.json"));
}

TEST_F(ModelStoreTest, SizesAreFiniteWithCycles) {
  flux2test::writeFile(root / "tree" / "a", std::string(10, 'x'));
  flux2test::writeFile(root / "tree" / "sub" / "b", std::string(5, 'x'));
  // Links back to its own ancestor. Following it without a guard would never end or would count a
  // and b again; the expected total is 10 + 5 = 15.
  fs::create_directory_symlink(root / "tree", root / "tree" / "sub" / "loop");
  EXPECT_EQ(Flux2ModelDownloader::directorySize(root / "tree"), 15);
  // A chain of more than 40 links counts 0.
  flux2test::writeFile(root / "chain" / "file", std::string(7, 'x'));
  fs::path previous = root / "chain" / "file";
  // l0 points at the file and each further link at the one before, so l39 is reached through 40
  // links and still gives 7 bytes, while l40 needs 41 and gives 0.
  for (int i = 0; i < 41; ++i) {
    fs::path link = root / "chain" / ("l" + std::to_string(i));
    fs::create_symlink(previous, link);
    previous = link;
  }
  EXPECT_EQ(Flux2ModelDownloader::directorySize(root / "chain" / "l39"), 7);
  EXPECT_EQ(Flux2ModelDownloader::directorySize(previous), 0);
  EXPECT_EQ(Flux2ModelDownloader::directorySize(root / "absent"), 0);
}

TEST(Flux2DownloadErrorTest, Messages) {
  EXPECT_STREQ(Flux2DownloadError::modelNotFound("x").what(), "Model not found: x");
  EXPECT_STREQ(Flux2DownloadError::verificationFailed({"a", "b"}).what(), "Verification failed, missing files: a, b");
  // Units are decimal and picked by magnitude: 15000000 / 1000000 = 15 MB and 2500000000 /
  // 1000000000 = 2.5 GB.
  EXPECT_STREQ(Flux2DownloadError::insufficientSpace(15000000, 2500000000).what(),
               "Insufficient disk space: need 15 MB, have 2.5 GB");
  // Five names go in and only the first three, a, b and c, appear in the message.
  EXPECT_STREQ(Flux2DownloadError::weightsUnreachable("N", "/p", {"a", "b", "c", "d", "e"}).what(),
               "N at /p has weight files that are symlinks to a disk that isn't connected (a, b, c) \u2014 connect it "
               "and retry; re-downloading would silently undo the relocation.");
  EXPECT_STREQ(Flux2DownloadError::destinationNotWritable("N", "/p").what(),
               "N's directory (/p) is not writable \u2014 is the volume mounted read-only?");
  EXPECT_STREQ(Flux2DownloadError::deletionRefusedForOverride("N").what(),
               "N has a path override and was not deleted \u2014 that location may be its only copy (e.g. an external "
               "disk). Clear the override or remove the files manually.");
}
