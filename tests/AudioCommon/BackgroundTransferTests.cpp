// Background transfers: tasks of an in-process session that outlive their waiters, held chunks
// spliced in by a later transfer, and the acceptance of landed downloads.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "AudioCommon/AudioModelError.h"
#include "AudioCommon/Download/BackgroundTransferCoordinator.h"
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "AudioCommon/Download/DownloadTask.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "tests/AudioCommon/FakeHub.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/ThrownError.h"

using audio::AudioModelError;
using audio::BackgroundTransferConfiguration;
using audio::BackgroundTransferCoordinator;
using audio::BackgroundTransferItem;
using audio::DownloadOptions;
using audio::HuggingFaceDownloader;
using fixtures::TempDir;
using testhub::FakeHub;
using testhub::readFile;
using testhub::Response;
namespace fs = std::filesystem;

namespace {

// Gives each test its own hub, target folder and background session. The downloader's settings are
// static, so SetUp installs them and TearDown clears them again for the tests that follow.
class BackgroundTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a hub that did not start.
    ASSERT_TRUE(hub.ok());
    env.set("HF_ENDPOINT", hub.base());
    env.set("HF_TOKEN", "tok");
    // Small limits make small files take the ranged path: 3500 bytes become four requests of at
    // most 1000, while 10 bytes are fetched whole.
    env.set("HF_DOWNLOAD_RANGE_THRESHOLD", "2000");
    env.set("HF_DOWNLOAD_RANGE_CHUNK", "1000");
    // Coordinators are found by identifier and keep their first configuration, so a reused name
    // would bring back the session of an earlier test.
    static int sessions = 0;
    configuration.sessionIdentifier = "test-session-" + std::to_string(++sessions);
    HuggingFaceDownloader::setBackgroundTransfer(configuration);
  }
  void TearDown() override { HuggingFaceDownloader::setBackgroundTransfer(std::nullopt); }

  void fetch(const std::vector<std::string>& files) {
    HuggingFaceDownloader::downloadFilesByteWeighted(hub.repo(), dir.path(), files, false, std::vector<int64_t>{},
                                                     DownloadOptions{});
  }
  // Waits until the session has delivered every event and runs no task.
  void waitForSessionIdle() {
    auto& session = BackgroundTransferCoordinator::coordinator(configuration)->session();
    // Polls for at most 10 seconds, so that a stuck task fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!session.idle() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fatal assertion leaves this helper but not the test that called it; the caller goes on
    // with its next line.
    ASSERT_TRUE(session.idle());
  }

  testhub::ScopedEnvironment env;
  FakeHub hub;
  TempDir dir;
  BackgroundTransferConfiguration configuration;
};

}  // namespace

TEST(BackgroundTransferItems, DescriptionsRoundTripAndRejectWhatIsNotAnItem) {
  // The middle chunk of three in a 3000-byte file. Both range ends are inclusive, so its length is
  // 1999 - 1000 + 1 = 1000.
  const BackgroundTransferItem chunk{"m/f", "/s", "/s.chunks", 3000, 3, 1, 1000, 1999};
  EXPECT_EQ(BackgroundTransferItem::decoded(chunk.encoded()), chunk);
  EXPECT_EQ(chunk.expectedLength(), 1000);
  // Without a range the item stands for the whole file: its length is the full size, 5, and its
  // slot is 0.
  const BackgroundTransferItem whole{"m/f", "/d", std::nullopt, 5, 1, {}, {}, {}};
  // Absent fields are left out of the text, not written as null.
  EXPECT_EQ(whole.encoded().find("null"), std::string::npos);
  EXPECT_EQ(whole.expectedLength(), 5);
  EXPECT_EQ(whole.slot(), 0);
  // Unknown keys are ignored and the order of keys does not matter.
  EXPECT_EQ(
      BackgroundTransferItem::decoded(R"({"other":1,"chunkCount":1,"expectedSize":2,"destination":"d","label":"l"})")
          ->expectedSize,
      2);
  // No text, text that is not JSON, missing fields and a size given as a string are each refused
  // without an exception.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>{}, std::optional<std::string>{"x"}, std::optional<std::string>{R"({"label":"l"})"},
        std::optional<std::string>{R"({"label":"l","destination":"d","expectedSize":"2","chunkCount":1})"}})
    EXPECT_FALSE(BackgroundTransferItem::decoded(bad));
}

TEST_F(BackgroundTransferTest, RangedAndWholeFilesArriveThroughTheSession) {
  const std::string big = testhub::patterned(3500), small = testhub::patterned(10, 3);
  hub.put("model.safetensors", {big});
  hub.put("config.json", {small});
  fetch({"model.safetensors", "config.json"});
  EXPECT_EQ(readFile(dir.path() / "model.safetensors"), big);
  EXPECT_EQ(readFile(dir.path() / "config.json"), small);
  // The staging folder is removed once the files are in place.
  EXPECT_FALSE(fs::exists(dir.path() / ".incomplete"));
  auto ranges = hub.ranges("model.safetensors");
  // The chunk requests may reach the hub in any order. Sorting as text gives the byte order here
  // because the starts 0, 1000, 2000 and 3000 differ in their first digit.
  std::sort(ranges.begin(), ranges.end());
  // The last range is cut at the end of the file and holds 500 bytes.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999", "bytes=3000-3499"}));
  // The token must go with whole-file and ranged requests alike, and the small file must be asked
  // for without a range.
  for (const auto& r : hub.requests()) {
    EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "", "Bearer tok");
    if (r.target.find("config.json") != std::string::npos) {
      EXPECT_FALSE(r.headers.count("range"));
    }
  }
}

// Cancels a download while its chunk tasks still run, lets them finish with nobody waiting, and
// then shows that a second fetch completes from the files they left on disk.
TEST_F(BackgroundTransferTest, ChunksLandingAfterTheWaiterLeftAreHeldAndSplicedLater) {
  const std::string big = testhub::patterned(4000);
  hub.put("model.safetensors", {big});
  // Counts ranged requests as they arrive. The post-increment lets the request that sees 0 through
  // at once; later ones wait until the flag is set.
  std::atomic<int> answered{0};
  std::atomic<bool> left{false};
  hub.setFault([&](const testhub::Request& r) -> std::optional<Response> {
    // The first chunk is answered while the waiter waits, the others only once it has left.
    if (r.headers.count("range") && answered++ > 0) {
      // The limit of 20 seconds frees the hub's handlers if the test fails before it sets the
      // flag.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!left && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  });
  platform::serving::CancellationToken token;
  // Runs on a thread of its own so that the test can cancel it. The task is bound inside the
  // lambda, on the thread that does the fetch.
  auto waiter = std::async(std::launch::async, [&] {
    audio::DownloadTask::Bind bound(audio::DownloadTask::make(&token));
    fetch({"model.safetensors"});
  });
  while (answered.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  token.cancel();
  // Collecting the error also proves that the waiter has gone. This must come before the flag is
  // set, or the remaining chunks could land while someone still waits.
  EXPECT_EQ(testsupport::thrownKind<AudioModelError>([&] { waiter.get(); }), AudioModelError::Case::cancelled);
  left = true;
  waitForSessionIdle();  // the tasks went on without anyone waiting
  const fs::path staging = dir.path() / ".incomplete" / HuggingFaceDownloader::stagingName("model.safetensors");
  int held = 0;
  for (int i = 0; i < 4; ++i) held += fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, i));
  // How many chunks the waiter took in before it left depends on timing, so no exact number is
  // expected.
  EXPECT_GE(held, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "model.safetensors"));

  const size_t before = hub.ranges("model.safetensors").size();
  fetch({"model.safetensors"});
  // The ranged request count has not moved since before the second fetch.
  EXPECT_EQ(hub.ranges("model.safetensors").size(), before);  // everything came from the held chunks
  EXPECT_EQ(readFile(dir.path() / "model.safetensors"), big);
  // Splicing uses up the held files, so none may remain beside the finished model.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, i)));
}

TEST_F(BackgroundTransferTest, ARejectedChunkFailsTheGroupAndKeepsTheStagingFile) {
  struct Case {
    // The first answer has the right length but status 200, which does not confirm a range; the
    // second has the right status but 5000 bytes for a range of 1000.
    Response answer;  // to the second range
    const char* message;
  } cases[] = {
      {{200, testhub::patterned(1000)}, "org/model/model.safetensors: expected HTTP 206, got 200"},
      {{206, testhub::patterned(5000)}, "is longer than the 1000 bytes expected"},  // stopped, never written out
  };
  hub.put("model.safetensors", {testhub::patterned(3000)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Starts each case with an empty folder, so that nothing kept by the case before can satisfy
    // this one.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    hub.setFault([&](const testhub::Request& r) -> std::optional<Response> {
      // Spoils the middle of the three ranges; the other two are answered normally.
      if (r.headers.count("range") && r.headers.at("range") == "bytes=1000-1999") return c.answer;
      return std::nullopt;
    });
    try {
      fetch({"model.safetensors"});
      ADD_FAILURE() << "no error";
    } catch (const AudioModelError& e) {
      EXPECT_TRUE(e.isDownloadFailure()) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // The other chunks may still be running when the error arrives. They have to settle before the
    // folder is checked and the next fetch starts.
    waitForSessionIdle();
    EXPECT_FALSE(fs::exists(dir.path() / "model.safetensors"));
    hub.setFault({});
    // With the fault cleared, a second fetch in the same folder must produce the complete file,
    // whatever the failed one left there.
    fetch({"model.safetensors"});
    EXPECT_EQ(readFile(dir.path() / "model.safetensors"), testhub::patterned(3000));
  }
}

TEST(BackgroundHeldChunks, SpliceOnlyWhatFitsAndDiscardQuietly) {
  TempDir dir;
  const fs::path staging = dir.path() / "s";
  // Eight bytes in two chunks: chunk 0 covers bytes 0 to 3 and chunk 1 covers bytes 4 to 7.
  audio::ChunkedFileWriter writer(staging, dir.path() / "s.chunks", 8, 2);
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // splice reads them.
  std::ofstream(BackgroundTransferCoordinator::heldChunkPath(staging, 1), std::ios::binary) << "wxyz";
  std::ofstream(BackgroundTransferCoordinator::heldChunkPath(staging, 0), std::ios::binary) << "abc";  // short
  EXPECT_TRUE(BackgroundTransferCoordinator::spliceHeldChunk(staging, {1, 4, 7}, writer));
  // The first splice consumed the held file, so repeating it finds nothing.
  EXPECT_FALSE(BackgroundTransferCoordinator::spliceHeldChunk(staging, {1, 4, 7}, writer));
  // Three bytes cannot fill a range of four. The chunk is refused, its file stays, and the writer
  // does not count it as completed.
  EXPECT_FALSE(BackgroundTransferCoordinator::spliceHeldChunk(staging, {0, 0, 3}, writer));
  EXPECT_TRUE(fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, 0)));
  EXPECT_EQ(writer.completed(), (std::set<int64_t>{1}));
  // Chunk 5 has no held file; discarding it must pass without an error.
  BackgroundTransferCoordinator::discardHeldChunks(staging, {{0, 0, 3}, {5, 0, 0}});
  EXPECT_FALSE(fs::exists(BackgroundTransferCoordinator::heldChunkPath(staging, 0)));

  bool ran = false;
  // For a session nobody knows, the completion handler still runs, and before the call returns.
  HuggingFaceDownloader::handleBackgroundSessionEvents("nobody", [&] { ran = true; });
  EXPECT_TRUE(ran);
  BackgroundTransferConfiguration a{"same-id", std::nullopt, false, true, 10};
  // Shares the identifier but differs in the flags and the timeout. The lookup goes by identifier
  // alone, so the first coordinator comes back and keeps its timeout of 10, not 99.
  BackgroundTransferConfiguration b{"same-id", std::nullopt, true, false, 99};
  const auto first = BackgroundTransferCoordinator::coordinator(a);
  EXPECT_EQ(BackgroundTransferCoordinator::coordinator(b), first);
  EXPECT_EQ(BackgroundTransferCoordinator::coordinator(b)->configuration().resourceTimeout, 10);
}
