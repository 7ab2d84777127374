// The online downloader against a hub on 127.0.0.1: listings, whole and ranged transfers with
// their resumable staging files, verification, retries, the stall watchdog and the cache fallback.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/DownloadTask.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "AudioCommon/Download/RangedDownloadProgress.h"
#include "AudioCommon/InferenceCancellationToken.h"
#include "Platform/Hub/HubClient.h"
#include "Platform/Hub/VersionRecord.h"
#include "Platform/Logging/ProgressLog.h"
#include "tests/AudioCommon/DownloadFailure.h"
#include "tests/AudioCommon/FakeHub.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/ThrownError.h"

using audio::AudioModelError;
using audio::DownloadOptions;
using audio::HuggingFaceDownloader;
using audio::RepoFile;
using fixtures::TempDir;
using testhub::FakeHub;
using testhub::HubFile;
using testhub::readFile;
using testhub::Response;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of the statement, so a reader on the next line sees all the bytes.
void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Runs f and gives back the kind of the AudioModelError it throws, with its text if the caller
// wants it. Other exception types pass through and fail the test in their own way.
AudioModelError::Case caseOf(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const AudioModelError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  // The value returned below is also one that many tests expect. The failure recorded here is what
  // keeps a call that threw nothing from passing as failedToDownload.
  ADD_FAILURE() << "no AudioModelError";
  return AudioModelError::Case::failedToDownload;
}

// Nothing but complete, verified files at final names: no leftovers beside them.
std::vector<std::string> finalFiles(const fs::path& folder) {
  std::vector<std::string> names;
  // Folders in the listing are left out by the regular-file check, so the result can be compared
  // with a plain list of file names.
  for (const auto& rel : HuggingFaceDownloader::localRelativePaths(folder))
    if (fs::is_regular_file(folder / rel)) names.push_back(rel);
  // Sorting removes the order of the directory walk; the expected lists in the tests are written
  // in sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

// A hub with small ranges: files of 2000 bytes or more go ranged, 1000 bytes a range, no retries.
class DownloadTest : public ::testing::Test {
 protected:
  // Points the downloader at the fake hub and clears both token variables, so a token set on the
  // developer's machine cannot change the requests. A fatal assertion here keeps the test body
  // from running without a hub.
  void SetUp() override {
    ASSERT_TRUE(hub.ok());
    env.set("HF_ENDPOINT", hub.base());
    env.set("HF_TOKEN", std::nullopt);
    env.set("HUGGING_FACE_HUB_TOKEN", std::nullopt);
    // These small limits bring ranged transfers within reach of tiny files: 1999 bytes go as one
    // request, while 4500 bytes need five ranges, the last of 500.
    env.set("HF_DOWNLOAD_RANGE_THRESHOLD", "2000");
    env.set("HF_DOWNLOAD_RANGE_CHUNK", "1000");
    env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", "2");
    env.set("HF_DOWNLOAD_STALL_TIMEOUT", std::nullopt);
  }

  // The default is a list that is present but empty, which means one attempt and no retry. Passing
  // std::nullopt instead would leave the choice to the options.
  void fetch(const std::vector<std::string>& files, const std::optional<std::vector<int64_t>>& delays = {{}}) {
    HuggingFaceDownloader::downloadFilesByteWeighted(hub.repo(), dir.path(), files, false, delays, DownloadOptions{});
  }

  // Members are destroyed in reverse order: the folder first, then the hub, and the environment
  // scope last.
  testhub::ScopedEnvironment env;
  FakeHub hub;
  TempDir dir;
};

}  // namespace

TEST(TransferSettings, ReadFromTheEnvironmentWithDefaults) {
  testhub::ScopedEnvironment env;
  // A setting must be a whole positive decimal number. A leading space, a unit, an exponent, zero,
  // a negative or a number too large for 64 bits gives the default; a plus sign is accepted.
  // Concurrency is also capped at 16, so "40" becomes 16 by the cap and "0" becomes 16 by the
  // default.
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    int64_t expected;
  } cases[] = {
      {"HF_DOWNLOAD_STALL_TIMEOUT", "0", 300},
      {"HF_DOWNLOAD_STALL_TIMEOUT", "-5", 300},
      {"HF_DOWNLOAD_STALL_TIMEOUT", "10s", 300},
      {"HF_DOWNLOAD_STALL_TIMEOUT", "2", 2},
      {"HF_DOWNLOAD_STALL_TIMEOUT", " 2", 300},
      {"HF_DOWNLOAD_RANGE_CONCURRENCY", "15", 15},
      {"HF_DOWNLOAD_RANGE_CONCURRENCY", "16", 16},
      {"HF_DOWNLOAD_RANGE_CONCURRENCY", "40", 16},
      {"HF_DOWNLOAD_RANGE_CONCURRENCY", "0", 16},
      {"HF_DOWNLOAD_RANGE_CONCURRENCY", "", 16},
      {"HF_DOWNLOAD_RANGE_THRESHOLD", "+1024", 1024},
      {"HF_DOWNLOAD_RANGE_THRESHOLD", "0", 8388608},
      {"HF_DOWNLOAD_RANGE_THRESHOLD", "1e6", 8388608},
      {"HF_DOWNLOAD_RANGE_THRESHOLD", std::nullopt, 8388608},
      {"HF_DOWNLOAD_RANGE_CHUNK", "99999999999999999999", 8388608},
  };
  for (const auto& c : cases) {
    // A nullopt value removes the variable, which covers the case of a setting that was never
    // given.
    env.set(c.variable, c.value);
    const std::string name = c.variable;
    // Picks the reader that belongs to the variable. A name that matches none of the three
    // comparisons falls to the chunk size, so a new variable in the table needs its own branch.
    const int64_t got = name == "HF_DOWNLOAD_STALL_TIMEOUT"       ? HuggingFaceDownloader::downloadStallTimeoutSeconds()
                        : name == "HF_DOWNLOAD_RANGE_CONCURRENCY" ? HuggingFaceDownloader::downloadRangeConcurrency()
                        : name == "HF_DOWNLOAD_RANGE_THRESHOLD" ? HuggingFaceDownloader::rangedDownloadThresholdBytes()
                                                                : HuggingFaceDownloader::rangedDownloadChunkBytes();
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value.value_or("(unset)");
  }
  env.set("HF_ENDPOINT", "  https://mirror.example/hub/  ");
  // The resolved endpoint is only trimmed of white space. Dropping the final slash is left to
  // hubBaseURL, so that paths can be appended with a slash of their own.
  EXPECT_EQ(HuggingFaceDownloader::resolvedEndpoint(), "https://mirror.example/hub/");
  EXPECT_EQ(HuggingFaceDownloader::hubBaseURL(), "https://mirror.example/hub");
  // The scheme has to be written in lower case and be followed by a host; a blank value counts as
  // no endpoint.
  for (const char* bad : {"ftp://mirror.example", "https://", "HTTPS://mirror.example", "   "}) {
    env.set("HF_ENDPOINT", std::string(bad));
    EXPECT_EQ(HuggingFaceDownloader::resolvedEndpoint(), std::nullopt) << bad;
  }
}

TEST(RepoManifestParsing, TreePagesLinkHeadersAndSelection) {
  // Upper case on purpose: the parser has to bring digests to lower case, or they would never
  // equal a computed one.
  const std::string oid(64, 'A');
  const auto files = HuggingFaceDownloader::parseTreePage(
      R"([{"type":"directory","path":"sub"},{"type":"file"},{"type":"file","path":""},)"
      R"({"type":"file","path":"plain.json"},)"
      R"({"type":"file","path":"w.safetensors","size":9,"lfs":{"oid":"sha256:)" +
          oid +
          R"(","size":5}},)"
          R"({"type":"file","path":"short.bin","lfs":{"oid":"abc"},"size":7}])",
      "m");
  // Six entries go in. The directory, the file without a path and the one with an empty path are
  // skipped, not treated as errors.
  ASSERT_EQ(files.size(), 3u);
  // A file listed without a size gets 0 and stays in the manifest.
  EXPECT_EQ(files[0], (RepoFile{"plain.json", 0, std::nullopt}));
  // The size inside "lfs" (5) wins over the outer one (9), since the outer one may describe
  // something other than the content. The "sha256:" prefix is removed from the digest.
  EXPECT_EQ(files[1], (RepoFile{"w.safetensors", 5, std::string(64, 'a')}));
  // "abc" is not a 64-digit digest, so the file counts as having none. Its "lfs" gives no size
  // either, and the outer 7 is used.
  EXPECT_EQ(files[2], (RepoFile{"short.bin", 7, std::nullopt}));
  // Anything but an array of objects, or a negative size, rejects the whole page. Skipping such an
  // entry would make a damaged listing look complete.
  for (const char* bad : {R"({"a":1})", R"(["x"])", "not json", R"([{"type":"file","path":"a","size":-1}])"}) {
    std::string message;
    EXPECT_EQ(caseOf([&] { HuggingFaceDownloader::parseTreePage(bad, "m"); }, &message),
              AudioModelError::Case::failedToDownload);
    EXPECT_EQ(message, "Failed to download: m: malformed tree listing") << bad;
  }

  // The target must stand in angle brackets, and rel is accepted with or without quotes but in
  // lower case only. A badly formed link is passed over, so a good one after it is still found.
  struct Link {
    const char* header;
    std::optional<std::string> next;
  } links[] = {
      {R"(<http://h/a>; rel="next", <http://h/p>; rel="prev")", "http://h/a"},
      {"<http://h/a>; rel=next", "http://h/a"},
      {R"(<http://h/a>; REL="next")", std::nullopt},
      {R"(http://h/a; rel="next", <http://h/b>; rel="next")", "http://h/b"},
      {"<http://h/a>", std::nullopt},
  };
  for (const auto& l : links) EXPECT_EQ(HuggingFaceDownloader::nextPageURL(l.header), l.next) << l.header;

  audio::RepoManifest manifest{"m", "main", {{"a/b/x.safetensors", 1, {}}, {"config.json", 2, {}}, {"x.bin", 3, {}}}};
  // An empty pattern list selects everything.
  EXPECT_EQ(manifest.matching({}).size(), 3u);
  // A file is selected once, however many of the patterns it fits.
  EXPECT_EQ(manifest.matching({"*.safetensors", "a/*"}).size(), 1u);
  EXPECT_EQ(manifest.totalBytes(), 6);
  EXPECT_EQ(manifest.file("x.bin")->size, 3);
  EXPECT_FALSE(manifest.file("y"));
}

TEST(RepoManifestParsing, ShardIndexNarrowsAndRedundantWeightsGoOnlyWhenProven) {
  const std::vector<RepoFile> files{{"model.safetensors", 1, {}},
                                    {"a.safetensors", 1, {}},
                                    {"b.safetensors", 1, {}},
                                    {"sub/a.safetensors", 1, {}},
                                    {"config.json", 1, {}}};
  const std::string index = R"({"weight_map":{"x":"a.safetensors","y":"b.safetensors"}})";
  std::vector<std::string> kept;
  for (const auto& f : HuggingFaceDownloader::applyingShardIndex(files, index)) kept.push_back(f.path);
  // Once an index is given, weight files it does not name are dropped, and the comparison uses the
  // full path: sub/a.safetensors goes although a.safetensors is named. Other kinds of file, such
  // as config.json, are kept.
  EXPECT_EQ(kept, (std::vector<std::string>{"a.safetensors", "b.safetensors", "config.json"}));
  // An index without a weight_map proves nothing, so no file is left out.
  EXPECT_EQ(HuggingFaceDownloader::applyingShardIndex(files, "{}").size(), files.size());

  // Builds the start of a safetensors file: the JSON's length as eight bytes, lowest first, then
  // the JSON. For {"x":{}} the length is 8, so the first byte is 8 and the other seven are 0.
  auto header = [](const std::string& json) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((json.size() >> (8 * i)) & 0xff);
    return out + json;
  };
  // The single file may go only if its header can be read, each of its tensors is in the map and
  // the shards named there are on disk. "__metadata__" is not a tensor and is ignored. An index
  // that names the single file itself makes it a shard, so it stays.
  struct Case {
    const char* name;
    std::string single;
    std::string index;
    bool shardsPresent;
    bool removed;
  } cases[] = {
      {"covered", header(R"({"x":{},"__metadata__":{}})"), index, true, true},
      {"a shard missing", header(R"({"x":{}})"), index, false, false},
      {"tensor not in the map", header(R"({"x":{},"z":{}})"), index, true, false},
      {"header length 0", std::string(8, '\0'), index, true, false},
      {"index names the single file", header(R"({"x":{}})"), R"({"weight_map":{"x":"model.safetensors"}})", true,
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.path() / "model.safetensors", c.single);
    // The shards are empty files: their presence is what counts here, not what they contain.
    writeFile(dir.path() / "a.safetensors", "");
    if (c.shardsPresent) writeFile(dir.path() / "b.safetensors", "");
    HuggingFaceDownloader::removeRedundantConsolidatedWeights(dir.path(), c.index);
    EXPECT_EQ(!fs::exists(dir.path() / "model.safetensors"), c.removed) << c.name;
  }
  TempDir dir;
  writeFile(dir.path() / "empty", "");
  EXPECT_EQ(HuggingFaceDownloader::fileSHA256(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file that cannot be read gives nullopt instead of an exception, so callers have to handle a
  // missing digest.
  EXPECT_EQ(HuggingFaceDownloader::fileSHA256(dir.path() / "none"), std::nullopt);
}

TEST(StagingFiles, ChunkPlanNamesAndSidecar) {
  // 20000000 / 8388608 is about 2.4, so three chunks are needed. Both ends of a chunk are
  // inclusive, as in an HTTP Range header, and the last one is cut to the file's end: 16777216 to
  // 19999999 is 3222784 bytes.
  const auto plan = audio::makeDownloadChunks(20000000, 8388608);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[1], (audio::DownloadChunk{1, 8388608, 16777215}));
  EXPECT_EQ(plan[2], (audio::DownloadChunk{2, 16777216, 19999999}));
  // A file of no bytes or a chunk size of 0 gives an empty plan, so a zero size never becomes a
  // divisor.
  EXPECT_TRUE(audio::makeDownloadChunks(0, 5).empty());
  EXPECT_TRUE(audio::makeDownloadChunks(5, 0).empty());
  EXPECT_EQ(audio::makeDownloadChunks(1, 5), (std::vector<audio::DownloadChunk>{{0, 0, 0}}));

  const auto a = HuggingFaceDownloader::stagingName("folder/name.safetensors");
  const auto b = HuggingFaceDownloader::stagingName("folder_name.safetensors");
  // The folder's slash becomes an underscore, which gives both files the same readable part. The
  // eight characters in front come from the original path and keep their staging files apart.
  EXPECT_EQ(a.substr(8), "-folder_name.safetensors");
  EXPECT_NE(a, b);
  EXPECT_EQ(HuggingFaceDownloader::stableDiscriminator(""), "84222325");  // low half of the FNV-1a basis

  TempDir dir;
  const fs::path staging = dir.path() / "s", sidecar = dir.path() / "s.chunks";
  writeFile(staging, std::string(10, 'x'));
  writeFile(sidecar, "[0,2,9]");
  {
    // The writer is given the total size and the number of chunks, 10 and 5. Index 9 in the
    // sidecar lies outside 0 to 4 and is dropped, while 0 and 2 are kept.
    audio::ChunkedFileWriter w(staging, sidecar, 10, 5);
    EXPECT_TRUE(w.resumedExistingFile());
    EXPECT_EQ(w.completed(), (std::set<int64_t>{0, 2}));
  }
  writeFile(sidecar, R"([0,"2"])");
  // One entry of the wrong type voids the whole list. Fetching chunks again costs time, but
  // believing a damaged record could leave holes in the file.
  EXPECT_TRUE(audio::ChunkedFileWriter(staging, sidecar, 10, 5).completed().empty());
  {
    audio::ChunkedFileWriter w(staging, sidecar, 11, 5);  // one byte short: started afresh
    EXPECT_FALSE(w.resumedExistingFile());
    // The file has its final size from the start, so its length says nothing about how much has
    // arrived; that is what the sidecar is for.
    EXPECT_EQ(HuggingFaceDownloader::localFileSize(staging), 11);
    // Chunks may finish in any order. The arguments are the bytes, their offset and the chunk's
    // index, and the sidecar lists the indices sorted.
    w.write("cc", 6, 3);
    w.write("bb", 2, 1);
    EXPECT_EQ(readFile(sidecar), "[1,3]");
    w.close();
    // Closing twice is allowed, but a write after closing is an error that names its chunk.
    w.close();
    std::string message;
    EXPECT_EQ(caseOf([&] { w.write("z", 0, 4); }, &message), AudioModelError::Case::failedToDownload);
    EXPECT_EQ(message, "Failed to download: write after close on chunk 4");
  }
  // Offsets 2 to 7 hold "bb", two untouched zero bytes and "cc". The length 6 is passed because
  // the literal contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(readFile(staging).substr(2, 6), std::string("bb\0\0cc", 6));
}

TEST(StagingFiles, TheSidecarKeepsTheVersionOfItsChunks) {
  // Recorded chunks count only if they cannot belong to another version. A known version must
  // equal the recorded one; chunks recorded without one are discarded. An empty sidecar has no
  // chunks to mix up, so the staging file is reused. If the caller knows no version yet, a
  // recorded version is accepted for now, but a record object lacking its version yields no
  // chunks.
  struct Case {
    const char* name;
    std::string sidecar;
    std::optional<std::string> version;  // what the caller knows
    bool resumed;
    std::set<int64_t> completed;
  } cases[] = {
      {"same version", R"({"chunks":[0,2],"version":"sha256:a"})", "sha256:a", true, {0, 2}},
      {"other version", R"({"chunks":[0,2],"version":"sha256:a"})", "sha256:b", false, {}},
      {"no version recorded", "[0,2]", "sha256:a", false, {}},
      {"no chunk recorded", "", "sha256:a", true, {}},
      {"version learnt later", R"({"chunks":[0,2],"version":"etag:\"v1\""})", std::nullopt, true, {0, 2}},
      {"a record without its version", R"({"chunks":[0,2]})", std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path staging = dir.path() / "s", sidecar = dir.path() / "s.chunks";
    writeFile(staging, std::string(10, 'x'));
    writeFile(sidecar, c.sidecar);
    audio::ChunkedFileWriter w(staging, sidecar, 10, 5, c.version);
    EXPECT_EQ(w.resumedExistingFile(), c.resumed);
    EXPECT_EQ(w.completed(), c.completed);
    if (!c.resumed) {
      // Ten zero bytes in place of the x's show that the old content was cleared and not merely
      // ignored.
      EXPECT_EQ(readFile(staging), std::string(10, '\0'));  // started afresh
    }
  }
  TempDir dir;
  const fs::path staging = dir.path() / "s", sidecar = dir.path() / "s.chunks";
  audio::ChunkedFileWriter w(staging, sidecar, 10, 5);
  w.write("a", 0, 0);
  // While no version is known, the sidecar is a bare array of indices.
  EXPECT_EQ(readFile(sidecar), "[0]");
  w.adoptVersion("etag:t");
  w.adoptVersion("etag:other");  // the first one stays
  w.write("b", 4, 2);
  // The version adopted after chunk 0 also covers that chunk, and the next write changes the
  // sidecar from the array to the object form.
  EXPECT_EQ(readFile(sidecar), R"({"chunks":[0,2],"version":"etag:t"})");
}

TEST(StagingFiles, ProgressIsThrottledPerMegabyteAndCountsSlotsOnce) {
  std::vector<int64_t> reports;
  // Starts from 0 bytes of 10,000,000. The second number passed to the callback is the running
  // total, and the tests below follow that one alone.
  audio::RangedDownloadProgress p(0, 10000000, "f", [&](double, int64_t done, int64_t, const std::string& name) {
    EXPECT_EQ(name, "f");
    reports.push_back(done);
  });
  p.addCompletedBytes(100);     // first change always reports (0 MB)
  p.addCompletedBytes(100);     // still 0 MB: nothing
  // 200 + 600000 = 600200 bytes, which rounds to 1 MB and is the first change of the rounded
  // figure.
  p.addCompletedBytes(600000);  // 1 MB
  // Here the bytes belong to slot 7. The total of 2600200 rounds to 3 MB and is reported; a second
  // completion of the same slot must not add its bytes again.
  p.addCompletedBytes(2000000, 7);
  p.addCompletedBytes(2000000, 7);  // the same slot again: nothing
  // Slot 7 is already complete, so a late in-flight figure for it changes nothing.
  p.updateInFlightBytes(500, 7, 1000);
  p.updateInFlightBytes(900000, 8, 400000);                          // capped at the expected length
  p.updateInFlightBytes(100, 8, 400000);                             // never goes down: nothing
  EXPECT_EQ(reports, (std::vector<int64_t>{100, 600200, 2600200}));  // 3,000,200 rounds to the same 3 MB
  // 2600200 finished + 400000 in flight + 7000000 = 10000200, which is 200 over the total and
  // therefore reported as 10000000.
  p.addCompletedBytes(7000000);
  p.addCompletedBytes(1);
  EXPECT_EQ(reports.back(), 10000000);  // clamped to the total, and every change at the end reports
  // Three reports on the way plus one for each of the two changes at the end.
  EXPECT_EQ(reports.size(), 5u);
}

TEST_F(DownloadTest, ListsEveryPageOnceAndStopsAtTheLimit) {
  int pages = 0;
  int limit = 64;
  hub.setFault([&](const testhub::Request& r) -> std::optional<Response> {
    // Only listing requests are answered here, the first page and the pages linked from it. Others
    // go to the hub's normal handling and are not counted.
    if (r.target.find("/tree/main") == std::string::npos && r.target.rfind("/next", 0) != 0) return std::nullopt;
    const int page = pages++;
    // Each page has one file of its own and a repeated "same" whose size is the page number plus
    // one. The size therefore tells from which page an entry was taken.
    Response response{200, R"([{"type":"file","path":"p)" + std::to_string(page) +
                               R"(","size":1},{"type":"file","path":"same","size":)" + std::to_string(page + 1) + "}]"};
    // The last page carries no Link header, which is how a listing ends.
    if (page + 1 < limit)
      response.headers["Link"] = "<" + hub.base() + "/next?page=" + std::to_string(page + 1) + ">; rel=\"next\"";
    return response;
  });
  const auto manifest = HuggingFaceDownloader::fetchManifest(hub.repo(), "main");
  // 64 pages give 64 files of their own plus one "same". Exactly 64 pages is still allowed.
  EXPECT_EQ(manifest.files.size(), 65u);
  EXPECT_EQ(manifest.file("same")->size, 1);  // the first occurrence wins

  pages = 0;
  // Now the hub goes on linking past the client's own limit, so the client has to stop by itself.
  // The listing then fails as a whole; a shortened manifest would hide files.
  limit = 1000;
  std::string message;
  EXPECT_EQ(caseOf([&] { HuggingFaceDownloader::fetchManifest(hub.repo(), "main"); }, &message),
            AudioModelError::Case::failedToDownload);
  EXPECT_EQ(message, "Failed to download: org/model: tree listing exceeded 64 pages");
  EXPECT_EQ(pages, 64);

  // Pages that add up past the listing limit end the listing, whatever their number.
  pages = 0;
  // Each page is a quarter of the limit plus two brackets: 16777216 + 2 bytes. Three pages stay
  // below 67108864 and the fourth brings the sum to 67108872, so the listing ends after four
  // requests.
  const std::string padding(platform::hub::kListingByteLimit / 4, ' ');
  hub.setFault([&](const testhub::Request&) -> std::optional<Response> {
    ++pages;
    // The body is a valid empty array, so the size is the only thing that can end this listing.
    return Response{200, "[" + padding + "]", {{"Link", "<" + hub.base() + "/next>; rel=\"next\""}}};
  });
  std::string tooLarge;
  EXPECT_EQ(caseOf([&] { HuggingFaceDownloader::fetchManifest(hub.repo(), "main"); }, &tooLarge),
            AudioModelError::Case::failedToDownload);
  EXPECT_EQ(tooLarge, "Failed to download: org/model: tree listing larger than 67108864 bytes");
  EXPECT_EQ(pages, 4);
}

TEST_F(DownloadTest, TokenGoesOnlyToTheHubAndNeverAcrossARedirect) {
  // A second server on another loopback address stands for the host that files are redirected to.
  // It records its requests, so the headers arriving there can be checked.
  testhub::LoopbackServer elsewhere([](const testhub::Request&) { return Response{200, "cdn-bytes"}; }, "127.0.0.2");
  ASSERT_TRUE(elsewhere.ok());
  hub.put("a.bin", {"hub-bytes", false});
  hub.put("b.bin", {"cdn-bytes", false});
  hub.setFault([&](const testhub::Request& r) -> std::optional<Response> {
    // Only b.bin is redirected. Its content on both servers has nine bytes, so it passes the size
    // check against the listing.
    if (r.target.find("/resolve/main/b.bin") != std::string::npos)
      return Response{302, "", {{"Location", elsewhere.base() + "/blob"}}};
    return std::nullopt;
  });
  // HF_TOKEN is looked at first, and being set is enough to hide the other variable, even with an
  // empty value. The chosen token is trimmed, and nothing is sent if nothing remains.
  struct Case {
    std::optional<std::string> hfToken, hubToken;
    std::optional<std::string> header;
  } cases[] = {
      {"secret", "other", "Bearer secret"}, {std::nullopt, "other", "Bearer other"},
      {"", "other", std::nullopt},  // an empty HF_TOKEN hides the other variable
      {"   ", std::nullopt, std::nullopt},  {" padded\n", std::nullopt, "Bearer padded"},
  };
  for (const auto& c : cases) {
    env.set("HF_TOKEN", c.hfToken);
    env.set("HUGGING_FACE_HUB_TOKEN", c.hubToken);
    // Both files are removed so that they are requested again for each token; a file kept from the
    // last round would send no request to look at.
    fs::remove_all(dir.path() / "a.bin");
    fs::remove_all(dir.path() / "b.bin");
    const size_t before = hub.requests().size();
    fetch({"a.bin", "b.bin"});
    EXPECT_EQ(readFile(dir.path() / "b.bin"), "cdn-bytes");
    const auto seen = hub.requests();
    // Three requests reach the hub: the listing, a.bin and b.bin. The redirected one goes to the
    // other server.
    ASSERT_EQ(seen.size(), before + 3);
    for (size_t i = before; i < seen.size(); ++i) {
      const auto& r = seen[i];
      const auto h = r.headers.find("authorization");
      // A missing header is turned into nullopt, so one comparison covers both the expected token
      // and the expected absence.
      EXPECT_EQ(h == r.headers.end() ? std::nullopt : std::optional<std::string>(h->second), c.header) << r.target;
    }
    for (const auto& r : elsewhere.requests()) EXPECT_FALSE(r.headers.count("authorization"));
  }
  // Without this check, the loop over the other server's requests would pass even if no redirect
  // had been followed.
  EXPECT_FALSE(elsewhere.requests().empty());
}

TEST_F(DownloadTest, WholeAndRangedFilesArriveVerifiedAndPresentFilesAreKept) {
  // 4500 bytes are above the range threshold of 2000, and 1999 are one below it, so a single call
  // uses both ways of transfer.
  const std::string big = testhub::patterned(4500), small = testhub::patterned(1999, 2);
  hub.put("weights/model.safetensors", {big});
  hub.put("config.json", {small, false});
  std::vector<std::tuple<double, int64_t, int64_t, std::string>> reports;
  HuggingFaceDownloader::downloadFilesByteWeighted(
      hub.repo(), dir.path(), {"config.json", "weights/model.safetensors"}, false, std::vector<int64_t>{},
      DownloadOptions{},
      [&](double f, int64_t c, int64_t t, const std::string& p) { reports.emplace_back(f, c, t, p); });
  EXPECT_EQ(readFile(dir.path() / "config.json"), small);
  EXPECT_EQ(readFile(dir.path() / "weights/model.safetensors"), big);
  EXPECT_EQ(finalFiles(dir.path()), (std::vector<std::string>{"config.json", "weights/model.safetensors"}));
  EXPECT_FALSE(fs::exists(dir.path() / ".incomplete"));
  EXPECT_TRUE(hub.ranges("config.json").empty());  // one byte under the threshold: one request
  // Four ranges of 1000 bytes and one of 500.
  EXPECT_EQ(hub.ranges("weights/model.safetensors").size(), 5u);
  ASSERT_FALSE(reports.empty());
  // 4500 + 1999 = 6499. The last report must reach a fraction of exactly 1.0 and name the file
  // that finished last.
  EXPECT_EQ(reports.back(),
            std::make_tuple(1.0, int64_t(6499), int64_t(6499), std::string("weights/model.safetensors")));

  const size_t before = hub.requests().size();
  reports.clear();
  fetch({"config.json", "weights/model.safetensors"});
  // The listing is still needed to compare sizes and versions. One request more would mean that a
  // present file was fetched again.
  EXPECT_EQ(hub.requests().size(), before + 1);  // the listing only
}

// With --verbose a user sees each file's bytes arrive, whole or in ranges, the first file's last
// line included although the listing's total is not reached there.
TEST_F(DownloadTest, SwitchedOnProgressLinesNameEachFileWithItsBytes) {
  hub.put("a/model.safetensors", {testhub::patterned(4500)});
  hub.put("config.json", {testhub::patterned(1999, 2), false});
  hub.put("z/model.safetensors", {testhub::patterned(3000, 3)});
  // The switch is shared by the whole process, so it is turned off again before the checks and
  // later tests stay quiet.
  platform::logging::ProgressLog::channel.enabled.store(true);
  ::testing::internal::CaptureStderr();
  fetch({"a/model.safetensors", "config.json", "z/model.safetensors"});
  const std::string lines = ::testing::internal::GetCapturedStderr();
  platform::logging::ProgressLog::channel.enabled.store(false);
  // The listing's total is 4500 + 1999 + 3000 = 9499 bytes. The first two files end before it is
  // reached, yet each needs a 100% line of its own. 1999 bytes are shown rounded as 2.0 kB.
  for (const std::string ended : {"a/model.safetensors: 4.5 kB of 4.5 kB (100%)\n",
                                  "config.json: 2.0 kB of 2.0 kB (100%)\n",
                                  "z/model.safetensors: 3.0 kB of 3.0 kB (100%)\n"})
    EXPECT_NE(lines.find("download " + hub.repo() + "/" + ended), std::string::npos) << lines;
}

// After a version change on the hub that keeps the sizes, a file already present is fetched again
// instead of staying beside the new version's other files: the version recorded at its download
// says which it is, or, with none recorded, its digest where the listing gives one.
TEST_F(DownloadTest, APresentFileOfTheListedSizeIsKeptOnlyWhileItIsTheListedVersion) {
  const std::vector<std::string> files = {"config.json", "model.safetensors"};
  // Looks for a request for this file's content from position since onward. The target is compared
  // in full, so the listing does not count.
  const auto fetched = [&](size_t since, const std::string& path) {
    const auto all = hub.requests();
    return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(since), all.end(),
                       [&](const auto& r) { return r.target == "/" + hub.repo() + "/resolve/main/" + path; });
  };
  hub.put("model.safetensors", {testhub::patterned(4500, 1)});
  hub.put("config.json", {testhub::patterned(1500, 1), false});
  fetch(files);
  // Same sizes, other bytes. A check by size alone would keep the old files and the comparisons
  // below would fail.
  hub.put("model.safetensors", {testhub::patterned(4500, 2)});
  hub.put("config.json", {testhub::patterned(1500, 2), false});
  fetch(files);
  EXPECT_EQ(readFile(dir.path() / "model.safetensors"), testhub::patterned(4500, 2));
  EXPECT_EQ(readFile(dir.path() / "config.json"), testhub::patterned(1500, 2));
  EXPECT_EQ(finalFiles(dir.path()), files);

  // Without the record, the file the listing gives a digest for is kept on it; the one listed with
  // an object id alone cannot be told from another version and is fetched again.
  fs::remove(dir.path() / platform::hub::VersionRecord::kFile);
  size_t since = hub.requests().size();
  fetch(files);
  EXPECT_FALSE(fetched(since, "model.safetensors"));
  EXPECT_TRUE(fetched(since, "config.json"));
  // Fetching config.json again also recorded its version, so this third run finds both files
  // current.
  since = hub.requests().size();
  fetch(files);
  EXPECT_FALSE(fetched(since, "model.safetensors"));
  EXPECT_FALSE(fetched(since, "config.json"));
}

TEST_F(DownloadTest, AnInterruptedRangedFileResumesWithTheMissingChunksOnly) {
  const std::string big = testhub::patterned(4500);
  hub.put("model.safetensors", {big});
  // One range at a time gives the requests a fixed order, which the exact lists below rely on.
  env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", "1");
  // Chunks 2 and 4 are cut mid-body the first time.
  std::set<std::string> cut;
  hub.setFault([&](const testhub::Request& r) -> std::optional<Response> {
    const auto range = r.headers.find("range");
    if (range == r.headers.end()) return std::nullopt;
    // insert().second is true only the first time a range is seen, so each of the two ranges is
    // cut once and answered normally afterwards.
    if ((range->second == "bytes=2000-2999" || range->second == "bytes=4000-4499") && cut.insert(range->second).second)
      return Response{206, std::string(1000, 'x'), {}, 100};
    return std::nullopt;
  });
  EXPECT_TRUE(testhub::failsToDownload([&] { fetch({"model.safetensors"}); }));
  EXPECT_FALSE(fs::exists(dir.path() / "model.safetensors"));
  const fs::path staging = dir.path() / ".incomplete" / HuggingFaceDownloader::stagingName("model.safetensors");
  // The staging file has its full 4500 bytes although only two chunks arrived, so its size must
  // not be taken as a sign of completion.
  EXPECT_EQ(HuggingFaceDownloader::localFileSize(staging), 4500);
  // One at a time: the cut stopped the rest.
  EXPECT_EQ(audio::ChunkedFileWriter::readSidecar(staging.string() + ".chunks", 5), (std::set<int64_t>{0, 1}));

  // Now chunk 4 is cut on its first request.
  EXPECT_TRUE(testhub::failsToDownload([&] { fetch({"model.safetensors"}); }));
  // The first run asks for chunks 0, 1 and 2 and is cut in 2. The second starts again at 2, gets 3
  // and is cut in 4. Chunks 0 and 1 are not asked for twice.
  EXPECT_EQ(hub.ranges("model.safetensors"),
            (std::vector<std::string>{"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999", "bytes=2000-2999",
                                      "bytes=3000-3999", "bytes=4000-4499"}));
  EXPECT_FALSE(fs::exists(dir.path() / "model.safetensors"));
  fetch({"model.safetensors"});
  EXPECT_EQ(hub.ranges("model.safetensors").back(), "bytes=4000-4499");
  // The third run adds a single request, for chunk 4: 3 + 3 + 1 = 7.
  EXPECT_EQ(hub.ranges("model.safetensors").size(), 7u);
  // The whole content is compared, which also shows that the x's of the cut answers were
  // overwritten.
  EXPECT_EQ(readFile(dir.path() / "model.safetensors"), big);
  EXPECT_FALSE(fs::exists(dir.path() / ".incomplete"));
}

TEST_F(DownloadTest, FaultsEndWithTheirErrorAndNeverAHalfFile) {
  // Each row sets up one fault and says what has to remain. After a refused or short range the
  // finished chunks are still good, so the staging file and its sidecar stay. After a wrong digest
  // or a changed version the bytes cannot be built upon, so both must go.
  struct Case {
    const char* name;
    // A HubFile gives the content, whether a digest is listed and, where present, a listed size
    // that differs from the real one.
    HubFile file;
    std::function<std::optional<Response>(const testhub::Request&)> fault;
    AudioModelError::Case expected;
    const char* message;  // part of the error text
    bool stagingKept;     // the next attempt resumes from it
  } cases[] = {
      {"416 on a range",
       {testhub::patterned(3000)},
       [](const testhub::Request& r) -> std::optional<Response> {
         // The file has 3000 bytes and so three ranges. This is the second, which the error calls
         // part 1 because parts are counted from 0.
         if (r.headers.count("range") && r.headers.at("range") == "bytes=1000-1999") return Response{416, ""};
         return std::nullopt;
       },
       AudioModelError::Case::failedToDownload,
       "part 1: expected HTTP 206, got 416",
       true},
      {"range answered whole",
       {testhub::patterned(3000)},
       [](const testhub::Request& r) -> std::optional<Response> {
         // A whole body with status 200 must not be written at the range's offset. The status is
         // checked even though the content itself is right.
         if (r.headers.count("range") && r.headers.at("range") == "bytes=1000-1999")
           return Response{200, testhub::patterned(3000)};
         return std::nullopt;
       },
       AudioModelError::Case::failedToDownload,
       "part 1: expected HTTP 206, got 200",
       true},
      {"short range body",
       {testhub::patterned(3000)},
       [](const testhub::Request& r) -> std::optional<Response> {
         // One byte is missing, but the answer is complete as far as HTTP is concerned, so the
         // length has to be compared with the range that was asked for.
         if (r.headers.count("range") && r.headers.at("range") == "bytes=2000-2999")
           return Response{206, std::string(999, 'x')};
         return std::nullopt;
       },
       AudioModelError::Case::failedToDownload,
       "part 2: got 999 bytes, expected 1000",
       true},
      {"whole body longer than listed",
       {testhub::patterned(1500), false, 1400},
       {},
       AudioModelError::Case::failedToDownload,
       "org/model/f.bin: wrote more than 1400 bytes, expected 1400",
       false},
      {"whole body shorter than listed",
       {testhub::patterned(1300), false, 1400},
       {},
       AudioModelError::Case::failedToDownload,
       "org/model/f.bin: wrote 1300 bytes, expected 1400",
       false},
      {"digest wrong on a whole file",
       {testhub::patterned(500)},
       [](const testhub::Request& r) -> std::optional<Response> {
         // The body has the listed 500 bytes but other content, so the size check passes and the
         // digest has to find the difference.
         if (r.target.find("/resolve/") != std::string::npos) return Response{200, testhub::patterned(500, 9)};
         return std::nullopt;
       },
       AudioModelError::Case::checksumMismatch,
       "Checksum mismatch for org/model/f.bin: expected ",
       false},
      {"file changed between chunks",
       {testhub::patterned(3000)},
       [](const testhub::Request& r) -> std::optional<Response> {
         // The tag differs from the one on the earlier ranges. That ends the download before the
         // digest is reached, with an error that names the cause.
         if (r.headers.count("range") && r.headers.at("range") == "bytes=2000-2999")
           return Response{206, testhub::patterned(1000, 5), {{"ETag", "\"v2\""}}};
         return std::nullopt;
       },
       AudioModelError::Case::failedToDownload,
       "the file changed on the hub during the download",
       false},
      {"changed file caught by its digest",
       {testhub::patterned(3000)},
       [](const testhub::Request& r) -> std::optional<Response> {
         // Here the tag gives no sign of the change, and only the digest over the finished file
         // can reveal the foreign last chunk.
         if (r.headers.count("range") && r.headers.at("range") == "bytes=2000-2999")
           return Response{206, testhub::patterned(1000, 5), {{"ETag", "\"v1\""}}};
         return std::nullopt;
       },
       AudioModelError::Case::checksumMismatch,
       "Checksum mismatch for org/model/f.bin",
       false},
  };
  // With one range at a time, the faulty range is met at the same point in each run.
  env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that a staging file kept by one fault is not resumed by the
    // next.
    TempDir folder;
    hub.put("f.bin", c.file);
    hub.setFault(c.fault);
    std::string message;
    EXPECT_EQ(caseOf(
                  [&] {
                    HuggingFaceDownloader::downloadFilesByteWeighted(hub.repo(), folder.path(), {"f.bin"}, false,
                                                                     std::vector<int64_t>{}, DownloadOptions{});
                  },
                  &message),
              c.expected);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(finalFiles(folder.path()), std::vector<std::string>{});
    const fs::path staging = folder.path() / ".incomplete" / HuggingFaceDownloader::stagingName("f.bin");
    EXPECT_EQ(fs::exists(staging), c.stagingKept);
    // The sidecar has to share the fate of its staging file, since the chunk indices in it mean
    // nothing without those bytes.
    EXPECT_EQ(fs::exists(staging.string() + ".chunks"), c.stagingKept);
  }
}

TEST_F(DownloadTest, UnsafeNamesFromTheListingWriteNothing) {
  hub.put("../escape.bin", {"x", false});
  hub.put("ok.bin", {"y", false});
  std::string message;
  EXPECT_EQ(caseOf(
                [&] {
                  // The folder is "m" inside the test's own folder, so "../escape.bin" would land
                  // beside it, which is where the check below looks.
                  HuggingFaceDownloader::downloadFiles(hub.repo(), dir.path() / "m", {"*.bin"}, false,
                                                       std::vector<int64_t>{}, DownloadOptions{});
                },
                &message),
            AudioModelError::Case::invalidRemoteFileName);
  EXPECT_EQ(message, "Refusing to write unsafe remote file name: ../escape.bin");
  EXPECT_FALSE(fs::exists(dir.path() / "escape.bin"));
  // File names given by the caller go through the same check as names from a listing.
  EXPECT_EQ(caseOf([&] { fetch({"sub/../x"}); }), AudioModelError::Case::invalidRemoteFileName);
  // A repository name with ".." in it is refused as well, but as failedToDownload and not as a bad
  // file name.
  EXPECT_EQ(caseOf([&] {
              HuggingFaceDownloader::downloadFiles("org/../other", dir.path(), {"a"}, false, std::vector<int64_t>{},
                                                   DownloadOptions{});
            }),
            AudioModelError::Case::failedToDownload);
}

TEST_F(DownloadTest, RetriesFollowTheDelaysAndReportEveryFailure) {
  hub.put("a.bin", {"abc"});
  hub.setFault([](const testhub::Request& r) -> std::optional<Response> {
    // "abd" is as long as the listed "abc", so the error is the digest's and not the size's.
    if (r.target.find("/resolve/") != std::string::npos) return Response{200, "abd"};  // always the wrong digest
    return std::nullopt;
  });
  std::vector<audio::DownloadRetryEvent> events;
  DownloadOptions options;
  // Delays of 5 seconds that must not be used. The events below show 0 and -1, the values of the
  // list in the call itself.
  options.retryDelaysSeconds = std::vector<int64_t>{5, 5};
  options.onRetry = [&](const audio::DownloadRetryEvent& e) { events.push_back(e); };
  // The entry point's own list wins over the options'.
  EXPECT_EQ(caseOf([&] {
              HuggingFaceDownloader::downloadFilesByteWeighted(hub.repo(), dir.path(), {"a.bin"}, false,
                                                               std::vector<int64_t>{0, -1}, options);
            }),
            AudioModelError::Case::checksumMismatch);  // not wrapped in the attempts message
  // Two delays allow three attempts, and each failure is reported, the last one included.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].attempt, 1);
  EXPECT_EQ(events[0].maxAttempts, 3);
  EXPECT_EQ(events[0].retryInSeconds, 0);
  EXPECT_EQ(events[1].retryInSeconds, -1);
  // No retry follows the last failure, so there is no delay to report.
  EXPECT_EQ(events[2].retryInSeconds, std::nullopt);

  hub.setFault([](const testhub::Request& r) -> std::optional<Response> {
    if (r.target.find("/resolve/") != std::string::npos) return Response{500, "no"};
    return std::nullopt;
  });
  std::string message;
  events.clear();
  // The call below passes nullopt for its own list, so this empty one applies and there is a
  // single attempt.
  options.retryDelaysSeconds = std::vector<int64_t>{};
  EXPECT_EQ(caseOf(
                [&] {
                  HuggingFaceDownloader::downloadFilesByteWeighted(hub.repo(), dir.path(), {"a.bin"}, false,
                                                                   std::nullopt, options);
                },
                &message),
            AudioModelError::Case::failedToDownload);
  // A general failure is wrapped with the repository, the number of attempts and the folder, and
  // the original error follows. The checksum error above keeps its own kind instead.
  EXPECT_EQ(message, "Failed to download: org/model after 1 attempt (target: " + dir.path().string() +
                         "): Failed to download: org/model/a.bin: HTTP 500");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(DownloadTest, CancellingDuringARetryWaitEndsAtOnce) {
  hub.put("a.bin", {"abc"});
  hub.setFault([](const testhub::Request&) -> std::optional<Response> { return Response{500, ""}; });
  platform::serving::CancellationToken token;
  int events = 0;
  DownloadOptions options;
  options.onRetry = [&](const audio::DownloadRetryEvent&) {
    ++events;
    // The callback runs after the failure and before the wait, so the 30-second wait starts with
    // the token already cancelled.
    token.cancel();
  };
  // Ties the token to the downloads made while bound exists; the call below has no parameter for a
  // token.
  audio::DownloadTask::Bind bound(audio::DownloadTask::make(&token));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] {
              HuggingFaceDownloader::downloadFilesByteWeighted(hub.repo(), dir.path(), {"a.bin"}, false,
                                                               std::vector<int64_t>{30}, options);
            }),
            AudioModelError::Case::cancelled);
  // Well under the 30-second delay, so the wait cannot have run its course.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The cancellation is not reported as another failed attempt.
  EXPECT_EQ(events, 1);
}

TEST_F(DownloadTest, AStalledTransferFailsAndASufficientCacheTakesOver) {
  env.set("HF_DOWNLOAD_STALL_TIMEOUT", "1");
  hub.put("config.json", {"{}", false});
  hub.put("model.safetensors", {testhub::patterned(100)});
  // The hub falls silent for far longer than the watchdog takes to notice, however late a busy
  // machine lets it look (it notices within the timeout and one watch period, 2 s here).
  hub.setFault([](const testhub::Request& r) -> std::optional<Response> {
    // The answer sends ten bytes and then pauses for 60,000 ms. Some data has therefore arrived,
    // and the watchdog has to act on silence in the middle of a body.
    if (r.target.find("/resolve/") != std::string::npos) return Response{200, testhub::patterned(100), {}, 10, 60000};
    return std::nullopt;
  });
  const auto start = std::chrono::steady_clock::now();
  std::string message;
  EXPECT_EQ(caseOf([&] { fetch({"model.safetensors"}); }, &message), AudioModelError::Case::stalled);
  EXPECT_EQ(message, "Download stalled for org/model: no progress in 1s");
  // Far below the hub's pause of 60 seconds, so the watchdog must have ended the transfer, with
  // ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(finalFiles(dir.path()), std::vector<std::string>{});

  // With the weights and config.json already there (config.json as a download leaves it, with the
  // version it is), the same stall falls back on the cache.
  writeFile(dir.path() / "model.safetensors", "old");
  writeFile(dir.path() / "config.json", "{}");
  const auto config = HuggingFaceDownloader::fetchManifest(hub.repo(), "main").file("config.json");
  ASSERT_TRUE(config);
  // config.json is listed without a digest, so its version comes from the object id. Without this
  // record it would count as possibly outdated.
  platform::hub::VersionRecord(dir.path()).record("config.json", platform::hub::listedVersion(std::nullopt, config->oid));
  double last = 0;
  HuggingFaceDownloader::downloadWeights(hub.repo(), dir.path(), {}, false, std::vector<int64_t>{}, DownloadOptions{},
                                         [&](double f) { last = f; });
  // Falling back on the cache still has to finish the progress at 1.0, or a caller's display would
  // stay unfinished.
  EXPECT_EQ(last, 1.0);
  EXPECT_EQ(readFile(dir.path() / "model.safetensors"), "old");
}

TEST_F(DownloadTest, AnUnreachableHubIsANetworkFailure) {
  // Nothing is expected to listen on port 1, so the connection is refused at once and no time
  // limit has to run out.
  env.set("HF_ENDPOINT", "http://127.0.0.1:1");
  std::string message;
  EXPECT_EQ(caseOf([&] { fetch({"a.bin"}); }, &message), AudioModelError::Case::networkUnavailable);
  // Only the start is compared, because the rest is the transport's own text.
  EXPECT_EQ(message.rfind("Network unavailable while fetching org/model: ", 0), 0u) << message;
  writeFile(dir.path() / "a.bin", "cached");
  // No listing can be fetched, so neither size nor version is known. The presence of the requested
  // file is enough, and the call must not throw.
  fetch({"a.bin"});
  // The same holds for patterns: with no listing to match against, "*.bin" is satisfied by what is
  // in the folder.
  HuggingFaceDownloader::downloadFiles(hub.repo(), dir.path(), {"*.bin"}, false, std::vector<int64_t>{},
                                       DownloadOptions{});
}

TEST_F(DownloadTest, WeightDownloadsTakeConfigWeightsAndShardsByTheIndex) {
  hub.put("config.json", {"{}", false});
  hub.put("model.safetensors", {"consolidated"});
  hub.put("a.safetensors", {"A"});
  // The index names a.safetensors alone, which makes model.safetensors superfluous; the expected
  // list below leaves it out.
  hub.put("model.safetensors.index.json", {R"({"weight_map":{"x":"a.safetensors"}})", false});
  hub.put("notes.txt", {"n", false});
  // The extra name is added to the configuration and the weights and does not replace them.
  HuggingFaceDownloader::downloadWeights(hub.repo(), dir.path(), {"notes.txt"}, false, std::vector<int64_t>{},
                                         DownloadOptions{});
  EXPECT_EQ(finalFiles(dir.path()),
            (std::vector<std::string>{"a.safetensors", "config.json", "model.safetensors.index.json", "notes.txt"}));
  TempDir only;
  // Naming a weight file changes the choice: that file and config.json are fetched, and neither
  // the index nor the shards come along.
  HuggingFaceDownloader::downloadWeights(hub.repo(), only.path(), {"model.safetensors"}, false, std::vector<int64_t>{},
                                         DownloadOptions{});
  EXPECT_EQ(finalFiles(only.path()), (std::vector<std::string>{"config.json", "model.safetensors"}));
}

TEST_F(DownloadTest, ARelativeFolderReceivesTheFiles) {
  hub.put("a.bin", {"A", false});
  hub.put("sub/b.bin", {"B", false});
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. EXPECT_NO_THROW keeps an exception from
  // skipping the line that restores it.
  fs::current_path(dir.path());
  EXPECT_NO_THROW(HuggingFaceDownloader::downloadFiles(hub.repo(), ".", {"*"}, false, std::vector<int64_t>{},
                                                       DownloadOptions{}));
  // Restored before the comparison and before the temporary folder is deleted, so the process is
  // not left in a folder that no longer exists.
  fs::current_path(before);
  EXPECT_EQ(finalFiles(dir.path()), (std::vector<std::string>{"a.bin", "sub/b.bin"}));
}

TEST_F(DownloadTest, TwoDownloadsOfOneModelAtOnceBothSucceed) {
  const std::string big = testhub::patterned(4500), small = testhub::patterned(1500, 3);
  hub.put("model.safetensors", {big});
  hub.put("config.json", {small, false});
  hub.setPace(250, 10);  // slow enough that the two overlap
  env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", "1");
  // An exception that leaves a thread's function ends the program, so each run stores its own
  // here. The slots are separate and are read only after both joins, so no lock is needed.
  std::exception_ptr errors[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i)
    runs[i] = std::thread([&, i] {
      try {
        fetch({"config.json", "model.safetensors"});
      } catch (...) {
        errors[i] = std::current_exception();
      }
    });
  for (auto& t : runs) t.join();
  for (const auto& e : errors) EXPECT_FALSE(e) << audio::describeError(e);
  EXPECT_EQ(readFile(dir.path() / "model.safetensors"), big);
  EXPECT_EQ(readFile(dir.path() / "config.json"), small);
  EXPECT_EQ(finalFiles(dir.path()), (std::vector<std::string>{"config.json", "model.safetensors"}));
  // The staging folder is shared by both runs, so neither may leave it behind or remove it while
  // the other still needs it.
  EXPECT_FALSE(fs::exists(dir.path() / ".incomplete"));
  // The second found what the first fetched.
  EXPECT_EQ(hub.ranges("model.safetensors").size(), 5u);
}

TEST_F(DownloadTest, AResumeNeverSplicesTwoVersionsOfAFile) {
  // A ranged file listed without a digest, cut after two chunks; then the hub serves a version.
  struct Case {
    const char* name;
    const char* firstTag;
    const char* secondTag;
    bool sameContent;
    // The ranges of the second run only. It begins with "bytes=0-0", a one-byte request whose
    // answer shows the version now on the hub. If that matches the sidecar, the run continues at
    // chunk 2; otherwise all five chunks follow. Without tags nothing can be matched, so starting
    // over is the only sound choice.
    std::vector<std::string> secondRanges;
  } cases[] = {
      {"the same version resumes", "\"v1\"", "\"v1\"", true,
       {"bytes=0-0", "bytes=2000-2999", "bytes=3000-3999", "bytes=4000-4499"}},
      {"a new version of the same size starts over", "\"v1\"", "\"v2\"", false,
       {"bytes=0-0", "bytes=0-999", "bytes=1000-1999", "bytes=2000-2999", "bytes=3000-3999", "bytes=4000-4499"}},
      {"without entity tags nothing tells the versions apart", "", "", false,
       {"bytes=0-0", "bytes=0-999", "bytes=1000-1999", "bytes=2000-2999", "bytes=3000-3999", "bytes=4000-4499"}},
  };
  env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    // Both versions have 4500 bytes, so the size cannot tell them apart; without a digest in the
    // listing, only the tag can.
    const std::string first = testhub::patterned(4500, 1), second = testhub::patterned(4500, c.sameContent ? 1 : 2);
    hub.put("f.bin", {first, false});
    hub.setETag(c.firstTag);
    bool cut = false;
    hub.setFault([&](const testhub::Request& r) -> std::optional<Response> {
      // The cut flag limits the fault to the first request for chunk 2. The second run can then
      // complete.
      if (r.headers.count("range") && r.headers.at("range") == "bytes=2000-2999" && !cut) {
        cut = true;
        return Response{206, std::string(1000, 'x'), {}, 100};
      }
      return std::nullopt;
    });
    EXPECT_TRUE(testhub::failsToDownload([&] {
      HuggingFaceDownloader::downloadFilesByteWeighted(hub.repo(), folder.path(), {"f.bin"}, false,
                                                       std::vector<int64_t>{}, DownloadOptions{});
    }));
    hub.put("f.bin", {second, false});
    hub.setETag(c.secondTag);
    // The ranges asked so far, including the cut one, so the comparison below can start after
    // them.
    const size_t asked = hub.ranges("f.bin").size();
    HuggingFaceDownloader::downloadFilesByteWeighted(hub.repo(), folder.path(), {"f.bin"}, false,
                                                     std::vector<int64_t>{}, DownloadOptions{});
    // A mix of both versions would have the right size and no digest to fail on, so the content is
    // compared in full.
    EXPECT_EQ(readFile(folder.path() / "f.bin"), second);
    const auto ranges = hub.ranges("f.bin");
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(asked), ranges.end()),
              c.secondRanges);
  }
}

TEST_F(DownloadTest, ASlowButSteadyTransferIsNotAStall) {
  // Both files take about three seconds, longer than the stall timeout plus its watch period,
  // with bytes arriving all along: whole files report no progress until they are done, ranged
  // ones once a megabyte.
  env.set("HF_DOWNLOAD_STALL_TIMEOUT", "1");
  // The larger chunk makes the 2000-byte file a single range, so no chunk finishes along the way
  // to count as progress.
  env.set("HF_DOWNLOAD_RANGE_CHUNK", "2000");
  const std::string whole = testhub::patterned(1900, 4), ranged = testhub::patterned(2000, 5);
  hub.put("whole.bin", {whole});
  hub.put("ranged.bin", {ranged});
  // 100 bytes every 150 ms: 1900 bytes take about 2.85 s and 2000 bytes about 3 s, against a stall
  // timeout of 1 s.
  hub.setPace(100, 150);
  // The files are fetched one after the other, so the bytes of one transfer cannot keep the
  // other's watchdog content.
  EXPECT_NO_THROW(fetch({"whole.bin"}, std::vector<int64_t>{}));
  EXPECT_NO_THROW(fetch({"ranged.bin"}, std::vector<int64_t>{}));
  EXPECT_EQ(readFile(dir.path() / "whole.bin"), whole);
  EXPECT_EQ(readFile(dir.path() / "ranged.bin"), ranged);
}
