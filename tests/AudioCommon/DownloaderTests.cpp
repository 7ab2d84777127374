/*
 * Exercises what HuggingFaceDownloader decides locally: whether a folder already holds weights,
 * which cache folder an id maps to, which names may be written, and how offline downloads end.
 * Most tests run a table of inputs through one static method, building real files in a temporary
 * folder first. The cache folder tests also change process-wide environment variables, so they
 * clear or restore them as they go. Refusals are checked as thrown errors, in places down to the
 * exact message text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/Hub/UserFolders.h"
#include "tests/AudioCommon/DownloadFailure.h"
#include "tests/AudioCommon/MediaFixtures.h"

using audio::AudioModelError;
using audio::DownloadOptions;
using audio::HuggingFaceDownloader;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, because an ofstream does not create them and would fail
// silently. The default empty content is enough wherever only a file's presence matters.
void touch(const fs::path& p, const std::string& content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

}  // namespace

TEST(WeightCheck, AnswersByTopLevelEntriesAndTheShardIndex) {
  // The index only counts when its map is usable. In "number in map", b.safetensors is absent yet
  // the answer is true: the non-string value sets the whole map aside, just as broken JSON does,
  // and a.safetensors alone decides. The "/etc/hostname" case guards against joining with
  // fs::path's slash operator, where an absolute right side replaces the folder and a file of the
  // host could pass as a shard.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content ("/" suffix: folder)
    bool expected;
  } cases[] = {
      {"single safetensors", {{"model.safetensors", ""}}, true},
      {"compiled bundle folder", {{"encoder.mlmodelc/", ""}}, true},
      {"upper-case extension", {{"MODEL.SAFETENSORS", ""}}, false},
      {"only in a subfolder", {{"sub/model.safetensors", ""}}, false},
      {"empty folder", {}, false},
      {"missing shard",
       {{"a.safetensors", ""},
        {"model.safetensors.index.json", R"({"weight_map":{"x":"a.safetensors","y":"b.safetensors"}})"}},
       false},
      {"all shards",
       {{"a.safetensors", ""}, {"model.safetensors.index.json", R"({"weight_map":{"x":"a.safetensors"}})"}},
       true},
      {"index not JSON", {{"a.safetensors", ""}, {"model.safetensors.index.json", "{nope"}}, true},
      {"absolute shard name stays inside the folder",
       {{"a.safetensors", ""}, {"model.safetensors.index.json", R"({"weight_map":{"x":"/etc/hostname"}})"}},
       false},
      {"number in map",
       {{"a.safetensors", ""}, {"model.safetensors.index.json", R"({"weight_map":{"x":1,"y":"b.safetensors"}})"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    for (const auto& [path, content] : c.files) {
      // back() needs a non-empty string, so no entry in the table may have an empty path.
      if (path.back() == '/')
        fs::create_directories(dir.path() / path);
      else
        touch(dir.path() / path, content);
    }
    EXPECT_EQ(HuggingFaceDownloader::weightsExist(dir.path()), c.expected);
  }
  // A missing folder must give a plain false, not a filesystem exception.
  EXPECT_FALSE(HuggingFaceDownloader::weightsExist("/no/such/folder"));
}

TEST(CacheFolders, SanitizedKeysAndFolderChoice) {
  // Dots survive, while slashes, spaces and non-ASCII characters become underscores; a result with
  // nothing but dots and underscores falls back to "model". The two bytes of the combining accent
  // in the last key yield a single underscore. A hex escape swallows any hex digits after it, so
  // the letter following \x81 must not be one of a to f.
  const std::pair<std::string, std::string> keys[] = {
      {"org/Model 2.0", "org_Model_2.0"},
      {"__", "model"},
      {"./.", "model"},
      {"a/b", "a_b"},
      {"\xC3\xA9", "model"},
      {"e\xCC\x81x", "e_x"},
  };
  for (const auto& [id, key] : keys) EXPECT_EQ(HuggingFaceDownloader::sanitizedCacheKey(id), key) << id;

  fixtures::TempDir dir;
  const fs::path base = dir.path() / "b";
  // An explicit base is used without the "cantoral" level, and the call also creates the folder it
  // returns.
  EXPECT_EQ(HuggingFaceDownloader::getCacheDirectory("org/name", base, "cantoral"), base / "models" / "org" / "name");
  EXPECT_TRUE(fs::is_directory(base / "models" / "org" / "name"));
  // A flat folder named by the sanitized key and already holding weights wins over the
  // models/org/other layout.
  touch(base / "org_other" / "model.safetensors");
  EXPECT_EQ(HuggingFaceDownloader::getCacheDirectory("org/other", base, "cantoral"), base / "org_other");

  ::setenv("QWEN3_CACHE_DIR", "   ", 1);
  ::setenv("QWEN3_ASR_CACHE_DIR", (dir.path() / "x").c_str(), 1);
  // The blank first variable is skipped in favour of the second. Unlike an explicit base, a folder
  // from the environment gets the "cantoral" level.
  EXPECT_EQ(HuggingFaceDownloader::getCacheDirectory("m", std::nullopt, "cantoral"),
            dir.path() / "x" / "cantoral" / "models" / "m");
  ::unsetenv("QWEN3_CACHE_DIR");
  ::unsetenv("QWEN3_ASR_CACHE_DIR");
}

TEST(CacheFolders, TheUserCachesFolderIsTheOnlyFallback) {
  // Relative or padded XDG values and an empty or missing HOME never lead to the working folder,
  // a folder named " /…" or a shared one: the user's own caches folder is the only fallback.
  fixtures::TempDir dir;
  const char* saved[] = {std::getenv("HOME"), std::getenv("XDG_CACHE_HOME")};
  // Copied at once, since a later setenv may invalidate what getenv returned. The raw pointers are
  // afterwards only tested for null, which tells an unset variable from an empty one.
  const std::string home = saved[0] ? saved[0] : "", xdg = saved[1] ? saved[1] : "";
  ::unsetenv("QWEN3_CACHE_DIR");
  ::unsetenv("QWEN3_ASR_CACHE_DIR");
  // The table is built while the real HOME is still in place, so the last row's expected folder is
  // computed before the loop changes anything.
  struct Case {
    std::optional<std::string> home, xdg;
    fs::path expected;
  } cases[] = {
      {(dir.path() / "h").string(), (dir.path() / "c").string(), dir.path() / "c"},
      {(dir.path() / "h").string(), "rel/cache", dir.path() / "h" / ".cache"},
      {(dir.path() / "h").string(), " " + (dir.path() / "c").string(), dir.path() / "h" / ".cache"},
      {"", std::nullopt, platform::userCachesDirectory()},
  };
  for (const auto& c : cases) {
    if (c.home)
      ::setenv("HOME", c.home->c_str(), 1);
    else
      ::unsetenv("HOME");
    if (c.xdg)
      ::setenv("XDG_CACHE_HOME", c.xdg->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
    const fs::path expected = c.expected / "cantoral" / "models" / "org" / "m";
    // What the call creates outside the test's folder (under the real home) is removed again.
    std::optional<fs::path> created;
    // Walks up from the expected folder until something exists, leaving the topmost missing
    // ancestor in created. For the first row that is the "c" folder, so removing it takes the
    // whole new chain along. This has to run before the call, which creates those folders.
    for (fs::path p = expected; !p.empty() && p != p.root_path() && !fs::exists(p); p = p.parent_path()) created = p;
    EXPECT_EQ(HuggingFaceDownloader::getCacheDirectory("org/m", std::nullopt, "cantoral"), expected)
        << c.xdg.value_or("(unset)");
    if (created) fs::remove_all(*created);
    EXPECT_TRUE(expected.is_absolute());
    // rfind with position 0 can match only at the start, so a result of 0 would mean the path
    // begins with the shared temporary folder's "cantoral".
    EXPECT_NE(expected.string().rfind(fs::temp_directory_path().string() + "/cantoral", 0), 0u);
  }
  // The relative XDG value would have shown up here, under the working folder.
  EXPECT_FALSE(fs::exists("rel"));
  if (saved[0]) ::setenv("HOME", home.c_str(), 1);
  if (saved[1])
    ::setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  else
    ::unsetenv("XDG_CACHE_HOME");
}

TEST(PathChecks, RelativePathsAndRemoteNames) {
  const std::pair<std::string, bool> relative[] = {
      {"sub/.hidden", true}, {"a/b.json", true}, {"a//b", false}, {"a/", false}, {"/a", false},
      {"a/../b", false},     {"./a", false},     {"a b", false},  {"", false},
  };
  // Accepted paths must come back unchanged. Hidden segments are fine in a relative path, whereas
  // the file name check below refuses ".hidden".
  for (const auto& [path, ok] : relative) {
    if (ok)
      EXPECT_EQ(HuggingFaceDownloader::validatedRelativePath(path), path);
    else
      EXPECT_TRUE(testhub::failsToDownload([&] { HuggingFaceDownloader::validatedRelativePath(path); })) << path;
  }
  const std::pair<std::string, bool> names[] = {
      {"model-00001.safetensors", true}, {".hidden", false}, {"a..b", false}, {"a/b", false}, {"", false}};
  for (const auto& [name, ok] : names) {
    if (ok)
      EXPECT_EQ(HuggingFaceDownloader::validatedRemoteFileName(name), name);
    else
      EXPECT_TRUE(testhub::failsToDownload([&] { HuggingFaceDownloader::validatedRemoteFileName(name); })) << name;
  }
  // A safe name under any folder the caller gives is accepted, relative folders included.
  const std::pair<fs::path, fs::path> folders[] = {
      {"/m/x", "/m/x/a/b.bin"}, {".", "./a/b.bin"}, {"sub/..", "sub/../a/b.bin"}, {"rel", "rel/a/b.bin"}};
  // Comparing fs::path values does not resolve dots, so "sub/../a/b.bin" also proves that the
  // caller's folder is kept as written.
  for (const auto& [folder, expected] : folders)
    EXPECT_EQ(HuggingFaceDownloader::validatedLocalPath(folder, "a/b.bin"), expected) << folder;
  EXPECT_TRUE(testhub::failsToDownload([&] { HuggingFaceDownloader::validatedLocalPath(".", "../b.bin"); }));
  // Refused names are shown whole, control characters escaped.
  const std::pair<std::string, std::string> shown[] = {
      {"a b", "a b"}, {std::string("evil\0.bin", 9), "evil\\x00.bin"}, {"a\nb", "a\\x0ab"}};
  // The NUL case passes its length of 9 (4 + 1 + 4) because construction from a bare literal would
  // stop at "evil".
  for (const auto& [name, text] : shown) {
    try {
      HuggingFaceDownloader::validatedRelativePath(name);
      // Reached only when nothing was thrown; without it an accepted name would pass unnoticed.
      ADD_FAILURE() << text;
    } catch (const AudioModelError& e) {
      EXPECT_EQ(e.kind(), AudioModelError::Case::invalidRemoteFileName);
      EXPECT_EQ(std::string(e.what()), "Refusing to write unsafe remote file name: " + text);
    }
  }
}

TEST(PatternChecks, GlobsCrossFoldersButSkipTheStagingArea) {
  fixtures::TempDir dir;
  touch(dir.path() / ".incomplete" / "config.json");
  touch(dir.path() / "model.safetensors");
  // The only JSON file so far lies in the staging folder, so "*.json" is the first pattern left
  // unmatched.
  EXPECT_EQ(HuggingFaceDownloader::firstUnsatisfiedPattern({"model.safetensors", "*.json"}, dir.path()),
            std::optional<std::string>("*.json"));
  touch(dir.path() / "sub" / "config.json");
  // The glob now matches one level down, and a plain name is satisfied by a folder as well as by a
  // file.
  EXPECT_EQ(HuggingFaceDownloader::firstUnsatisfiedPattern({"*.json", "sub"}, dir.path()), std::nullopt);
  // A plain path names something inside the folder, even when written with a leading slash.
  EXPECT_EQ(HuggingFaceDownloader::firstUnsatisfiedPattern({"/etc/hostname"}, dir.path()),
            std::optional<std::string>("/etc/hostname"));
  // The shard index is absent here and still tolerated, unlike vocab.txt below.
  EXPECT_TRUE(HuggingFaceDownloader::cachedBundleSatisfies({"*.safetensors", "model.safetensors.index.json", "*.json"},
                                                           dir.path()));
  EXPECT_FALSE(HuggingFaceDownloader::cachedBundleSatisfies({"vocab.txt"}, dir.path()));
}

TEST(OfflineDownloads, SucceedOnCompleteFoldersAndNameTheMiss) {
  fixtures::TempDir dir;
  // Starts at a value no finished download reports, so the later 1.0 proves the callback ran.
  double reported = -1;
  try {
    HuggingFaceDownloader::downloadWeights("org/m", dir.path() / "m", {}, true, std::nullopt, DownloadOptions{},
                                           [&](double f) { reported = f; });
    ADD_FAILURE();
  } catch (const AudioModelError& e) {
    EXPECT_EQ(e.kind(), AudioModelError::Case::failedToDownload);
    EXPECT_EQ(std::string(e.what()),
              "Failed to download: org/m offline cache miss: no model weights in " + (dir.path() / "m").string());
  }
  // A failed offline call must not leave an empty folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "m"));
  touch(dir.path() / "m" / "w.safetensors");
  HuggingFaceDownloader::downloadWeights("org/m", dir.path() / "m", {}, true, std::nullopt, DownloadOptions{},
                                         [&](double f) { reported = f; });
  EXPECT_EQ(reported, 1.0);

  std::vector<int64_t> progress;
  auto record = [&](double f, int64_t done, int64_t total, const std::string&) {
    // Checked on each report, so these offline calls may never announce a partial fraction.
    EXPECT_EQ(f, 1.0);
    progress = {done, total};
  };
  HuggingFaceDownloader::downloadFilesByteWeighted("org/m", dir.path() / "n", {}, true, std::nullopt, {}, record);
  // With no files requested the totals are zero, yet the fraction is still 1.0 instead of a
  // division by zero.
  EXPECT_EQ(progress, (std::vector<int64_t>{0, 0}));
  EXPECT_FALSE(fs::exists(dir.path() / "n"));
  HuggingFaceDownloader::downloadFilesByteWeighted("org/m", dir.path() / "m", {"w.safetensors"}, true, std::nullopt, {},
                                                   record);
  // The file is empty, so 1 of 1 is not its size in bytes.
  EXPECT_EQ(progress, (std::vector<int64_t>{1, 1}));
  EXPECT_TRUE(testhub::failsToDownload([&] {
    HuggingFaceDownloader::downloadFilesByteWeighted("org/m", dir.path() / "m", {"x.bin"}, true, std::nullopt, {},
                                                     record);
  }));
  EXPECT_TRUE(testhub::failsToDownload(
      [&] { HuggingFaceDownloader::downloadFiles("org/m", dir.path() / "m", {"*.json"}, true, std::nullopt, {}); }));

  DownloadOptions options;
  EXPECT_EQ(options.delaysInForce(std::nullopt), (std::vector<int64_t>{5, 15, 30, 60}));
  // An empty list differs from an unset one: it means no delays, while unset gives the defaults
  // above. A list passed as the argument overrides both.
  options.retryDelaysSeconds = std::vector<int64_t>{};
  EXPECT_TRUE(options.delaysInForce(std::nullopt).empty());
  EXPECT_EQ(options.delaysInForce(std::vector<int64_t>{1}), (std::vector<int64_t>{1}));
}
