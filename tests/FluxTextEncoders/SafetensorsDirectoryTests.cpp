#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FluxTextEncoders/Loading/SafetensorsDirectory.h"
#include "TestFiles.h"

namespace fs = std::filesystem;
using fluxtext::SafetensorsDirectory;
using Check = SafetensorsDirectory::SeriesCheck;
using Names = std::vector<std::string>;

namespace {

class SafetensorsDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = fluxtext::testfiles::freshTempDir("st"); }

  // The content does not matter; only the name and the presence of the file are under test.
  void touch(const Names& names) {
    for (const auto& n : names) fluxtext::testfiles::writeFile(dir / n, "x");
  }
  // Both helpers default to no single-file names and no prefixes, in which case the shard series
  // decides.
  Check verify(const std::set<std::string>& single = {}, const Names& prefixes = {}) {
    return SafetensorsDirectory::verifySeries(dir, single, prefixes);
  }
  Names load(const std::set<std::string>& single = {}, const Names& prefixes = {}) {
    return SafetensorsDirectory::filesToLoad(dir, single, prefixes);
  }

  fs::path dir;
};

}  // namespace

// A name splits into base, index and total. The index must lie between 1 and the total, and the
// total may be at most 10000. Padding is free and a plus sign is accepted, so "+3" and "0003" both
// read as 3.
TEST(ShardComponentsTest, Parsing) {
  using C = SafetensorsDirectory::ShardComponents;
  struct Row {
    const char* name;
    std::optional<C> expected;
  };
  // Only the dash directly before the index is a separator, so "a--1-of-1" keeps the base "a-". An
  // empty base is fine as long as that dash is there. The twenty-digit total exceeds 64 bits and
  // must be rejected instead of wrapping round.
  const Row rows[] = {
      {"model-00001-of-00004.safetensors", C{"model", 1, 4}},
      {"my-model-00002-of-00002.safetensors", C{"my-model", 2, 2}},
      {"-00001-of-00001.safetensors", C{"", 1, 1}},
      {"m-+3-of-0003.safetensors", C{"m", 3, 3}},
      {"a--1-of-1.safetensors", C{"a-", 1, 1}},
      {"m-1-of-10000.safetensors", C{"m", 1, 10000}},
      {"00001-of-00002.safetensors", std::nullopt},
      {"model-00000-of-00002.safetensors", std::nullopt},
      {"model-00003-of-00002.safetensors", std::nullopt},
      {"model-00001-of-10001.safetensors", std::nullopt},
      {"model-00001-to-00002.safetensors", std::nullopt},
      {"model-00001-of-00002.safetensors.tmp", std::nullopt},
      {"model--of-00002.safetensors", std::nullopt},
      {"model-1x-of-2.safetensors", std::nullopt},
      {"model-1-of-99999999999999999999.safetensors", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(SafetensorsDirectory::shardComponents(r.name), r.expected) << r.name;
}

// An empty folder, an absent one and one that cannot be listed give the same answer;
// isDirectoryUnreadable is what tells the last of them apart.
TEST_F(SafetensorsDirectoryTest, EmptyMissingAndUnreadableFolders) {
  const Check none{false, {"No safetensors files found"}};
  EXPECT_EQ(verify(), none);
  EXPECT_TRUE(load().empty());
  // Names starting with "._" are companion files that macOS leaves on foreign file systems. This
  // one has a well-formed shard name and still must not count.
  touch({"._model-00001-of-00001.safetensors", "notes.txt"});
  EXPECT_EQ(verify(), none);
  EXPECT_EQ(SafetensorsDirectory::verifySeries(dir / "absent", {}, {}), none);
  if (geteuid() != 0) {  // root lists any folder
    touch({"model.safetensors"});
    // Without permissions the listing fails although the folder holds a weight file.
    chmod(dir.c_str(), 0);
    EXPECT_EQ(verify(), none);
    EXPECT_TRUE(load().empty());
    EXPECT_TRUE(SafetensorsDirectory::isDirectoryUnreadable(dir));
    // Restores access, so that the next check sees a readable folder and the folder can be cleared
    // later.
    chmod(dir.c_str(), 0755);
  }
  EXPECT_FALSE(SafetensorsDirectory::isDirectoryUnreadable(dir));
  EXPECT_FALSE(SafetensorsDirectory::isDirectoryUnreadable(dir / "absent"));
  EXPECT_FALSE(SafetensorsDirectory::isDirectoryUnreadable(dir / "notes.txt"));
}

// The second part of a result lists missing shards with five-digit padding, even when the files
// present are unpadded: m-1 and m-3 of 3 report m-00002-of-00003. One complete series is enough,
// whatever else is unfinished. Index 0 makes no valid shard, so such a file counts as a plain
// weight file.
TEST_F(SafetensorsDirectoryTest, SeriesChecks) {
  struct Case {
    Names files;
    Check expected;
  };
  // When no series is complete, a single one is reported. z lacks three shards and a lacks four,
  // so z is named although a sorts first; with equal gaps, as for a and b of 2, the first name is
  // taken.
  const Case cases[] = {
      {{"model.safetensors"}, {true, {}}},
      {{"model-00001-of-00003.safetensors", "model-00003-of-00003.safetensors"},
       {false, {"model-00002-of-00003.safetensors"}}},
      {{"m-1-of-3.safetensors", "m-3-of-3.safetensors"}, {false, {"m-00002-of-00003.safetensors"}}},
      {{"model-00000-of-00002.safetensors"}, {true, {}}},
      {{"-00001-of-00001.safetensors"}, {true, {}}},
      {{"a-00001-of-00002.safetensors", "a-00002-of-00002.safetensors", "b-00001-of-00003.safetensors"}, {true, {}}},
      {{"a-00001-of-00002.safetensors", "b-00001-of-00002.safetensors"}, {false, {"a-00002-of-00002.safetensors"}}},
      {{"model-00001-of-00002.safetensors", "model-00001-of-00003.safetensors"},
       {false, {"model-00002-of-00002.safetensors"}}},
      {{"z-00001-of-00004.safetensors", "a-00001-of-00005.safetensors"},
       {false, {"z-00002-of-00004.safetensors", "z-00003-of-00004.safetensors", "z-00004-of-00004.safetensors"}}},
  };
  for (const auto& c : cases) {
    // Starts from an empty folder, since files left from the previous case would join or complete
    // this one's series.
    SetUp();
    touch(c.files);
    EXPECT_EQ(verify(), c.expected) << c.files[0];
  }
}

// A file matching a given name or prefix takes the place of the series, for checking and for
// loading alike. Without such a hint an unfinished series fails the check even though another
// weight file lies beside it.
TEST_F(SafetensorsDirectoryTest, SingleFileNamesAndPrefixes) {
  touch({"model-00001-of-00002.safetensors", "flux-2-klein-4b.safetensors"});
  EXPECT_EQ(verify(), (Check{false, {"model-00002-of-00002.safetensors"}}));
  EXPECT_EQ(verify({}, {"flux-2-klein"}), (Check{true, {}}));
  EXPECT_EQ(load({}, {"flux-2-klein"}), (Names{"flux-2-klein-4b.safetensors"}));
  touch({"model-00002-of-00002.safetensors", "model.safetensors"});
  EXPECT_EQ(load({"model.safetensors"}), (Names{"model.safetensors"}));
  // With no hint the complete series is loaded, and the two files without shard names are left
  // out.
  EXPECT_EQ(load(), (Names{"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}));
}

// An incomplete series is still loaded with what is there. A complete series goes before a partial
// one, so the pair of 2 beats the lone shard of 10, and between two complete series the first by
// name is taken. Files without shard names are loaded together in name order.
TEST_F(SafetensorsDirectoryTest, LoadOrder) {
  struct Case {
    Names files;
    Names expected;
  };
  const Case cases[] = {
      {{"model.safetensors"}, {"model.safetensors"}},
      {{"model-00001-of-00003.safetensors", "model-00003-of-00003.safetensors"},
       {"model-00001-of-00003.safetensors", "model-00003-of-00003.safetensors"}},
      // Index order, not name order; the later of two equal shards wins.
      {{"m-10-of-10.safetensors", "m-1-of-2.safetensors", "m-00001-of-00002.safetensors", "m-2-of-2.safetensors"},
       {"m-1-of-2.safetensors", "m-2-of-2.safetensors"}},
      {{"b-1-of-1.safetensors", "a-1-of-1.safetensors"}, {"a-1-of-1.safetensors"}},
      {{"x.safetensors", "y.safetensors"}, {"x.safetensors", "y.safetensors"}},
  };
  for (const auto& c : cases) {
    SetUp();
    touch(c.files);
    EXPECT_EQ(load(), c.expected) << c.files[0];
  }
}

// Three views of one folder: what can be reached, what is a link, and which links lead nowhere.
// The file inside the target folder does not appear, because the listing stays at the top level.
TEST_F(SafetensorsDirectoryTest, SymbolicLinks) {
  touch({"model-00001-of-00002.safetensors"});
  // A link can be created without its target existing, which gives a shard that has a name but no
  // content.
  fs::create_symlink(dir / "elsewhere" / "gone.safetensors", dir / "model-00002-of-00002.safetensors");
  fluxtext::testfiles::writeFile(dir / "target" / "real.safetensors", "x");
  fs::create_symlink(dir / "target" / "real.safetensors", dir / "linked.safetensors");
  // A folder with the weight suffix is listed as reachable: only the name and the existence of the
  // entry are looked at.
  fs::create_directories(dir / "sub.safetensors");
  EXPECT_EQ(SafetensorsDirectory::reachableWeights(dir),
            (Names{"linked.safetensors", "model-00001-of-00002.safetensors", "sub.safetensors"}));
  EXPECT_EQ(SafetensorsDirectory::symlinkedWeights(dir),
            (Names{"linked.safetensors", "model-00002-of-00002.safetensors"}));
  EXPECT_EQ(SafetensorsDirectory::unreachableWeights(dir), (Names{"model-00002-of-00002.safetensors"}));
  // Removes the link, not the file it points to. With the other two entries gone, only the series
  // remains, and its second shard counts as missing despite the link with that name.
  fs::remove(dir / "linked.safetensors");
  fs::remove(dir / "sub.safetensors");
  EXPECT_EQ(verify(), (Check{false, {"model-00002-of-00002.safetensors"}}));
}

TEST_F(SafetensorsDirectoryTest, UnmountedVolumes) {
  // A fake mount root inside the temporary folder: the same file system as its parent, so any
  // path below it whose volume folder is absent (or a leftover plain folder) is unmounted.
  auto volumes = dir / "Volumes";
  fs::create_directories(volumes / "Leftover");
  std::vector<fs::path> roots = {volumes};
  // The path need not exist. The first component below the root decides, and the ".." case shows
  // that it is taken after the path is simplified: Backup/../Gone is the volume Gone.
  EXPECT_TRUE(SafetensorsDirectory::isOnUnmountedVolume(volumes / "Backup" / "models" / "x", roots));
  EXPECT_TRUE(SafetensorsDirectory::isOnUnmountedVolume(volumes / "Leftover" / "x", roots));
  EXPECT_TRUE(SafetensorsDirectory::isOnUnmountedVolume(volumes / "Backup" / ".." / "Gone" / "x", roots));
  EXPECT_TRUE(SafetensorsDirectory::isOnUnmountedVolume(volumes, roots));
  EXPECT_FALSE(SafetensorsDirectory::isOnUnmountedVolume(dir / "Other" / "x", roots));
  // A different file system below the root (here /proc under "/") counts as mounted.
  EXPECT_FALSE(SafetensorsDirectory::isOnUnmountedVolume("/proc/self/absent/x", {"/proc"}));
  // Without a second argument the built-in roots apply, and the temporary folder is below none of
  // them.
  EXPECT_FALSE(SafetensorsDirectory::isOnUnmountedVolume(dir / "x"));
}

// The index is accepted only if its names stay inside the folder. Names used by several tensors
// appear once, in sorted order, and the listed files need not exist, as none is created here.
TEST_F(SafetensorsDirectoryTest, IndexFileNamesAreChecked) {
  const std::string index = "model.safetensors.index.json";
  EXPECT_FALSE(SafetensorsDirectory::indexedWeightFiles(dir, index));
  struct Case {
    const char* json;
    std::optional<std::vector<fs::path>> expected;
  };
  // "sub/../../x" steps down once and up twice, so it ends outside even though it does not begin
  // with "..". A value that is not a string, a missing weight_map and unreadable JSON give no list
  // either.
  const Case cases[] = {
      {R"({"weight_map":{"a":"m-2.safetensors","b":"m-1.safetensors","c":"m-2.safetensors"}})",
       std::vector<fs::path>{dir / "m-1.safetensors", dir / "m-2.safetensors"}},
      {R"({"weight_map":{"a":"../outside.safetensors"}})", std::nullopt},
      {R"({"weight_map":{"a":"/etc/passwd"}})", std::nullopt},
      {R"({"weight_map":{"a":"sub/../../x.safetensors"}})", std::nullopt},
      {R"({"weight_map":{"a":5}})", std::nullopt},
      {R"({"metadata":{}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    fluxtext::testfiles::writeFile(dir / index, c.json);
    EXPECT_EQ(SafetensorsDirectory::indexedWeightFiles(dir, index), c.expected) << c.json;
  }
}

// The text and the set of mounted points are both passed in, so the result does not depend on the
// machine. fstab writes a space as \040, which has to be decoded before it can match the path.
TEST(UnmountedFstabTest, EntriesThatAreNotMounted) {
  const std::string fstab =
      "# comment\n"
      "UUID=1 / ext4 defaults 0 1\n"
      "UUID=2 /mnt/backup ext4 noauto 0 2\n"
      "UUID=3 /srv/My\\040Disk ext4 noauto 0 2\n"
      "UUID=4 none swap sw 0 0\n";
  struct Case {
    const char* path;
    std::set<std::string> mounted;
    bool expected;
  };
  // A match must end at a path component: /mnt/backupper is not below /mnt/backup. The mount point
  // itself counts as below its entry, and a path under no entry but the mounted root is not
  // reported.
  const Case cases[] = {
      {"/mnt/backup/models/x", {"/"}, true},
      {"/mnt/backup", {"/"}, true},
      {"/mnt/backup/models/x", {"/", "/mnt/backup"}, false},
      {"/mnt/backupper/x", {"/"}, false},
      {"/mnt/models/x", {"/"}, false},
      {"/srv/My Disk/models", {"/"}, true},
      {"/home/user/models", {"/"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SafetensorsDirectory::isBelowUnmountedFstabEntry(c.path, fstab, c.mounted), c.expected) << c.path;
}
