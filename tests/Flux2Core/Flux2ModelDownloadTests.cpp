/*
 * Runs the model downloader against small HTTP servers on the loopback interface that play the
 * hub, then checks what ends up on disk, what progress is reported and which requests were sent. A
 * typical handler answers the listing under /api/ and then the files the downloader picks from it.
 * The models folder and the hub cache are static settings, so the fixture points them at a fresh
 * folder before each test. Several handlers capture locals by reference, so those locals are
 * declared before the server and outlive it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "Flux2Core/Configuration/ModelRegistry.h"
#include "Flux2Core/Loading/Flux2ModelDownloader.h"
#include "Platform/Hub/HubClient.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Logging/ProgressLog.h"
#include "TempHome.h"
#include "tests/Platform/Hub/LoopbackServer.h"

namespace fs = std::filesystem;
using flux2::Flux2Error;
using flux2::Flux2ModelDownloader;
using flux2::ModelRegistry;
using testhub::LoopbackServer;
using testhub::Request;
using testhub::Response;
using TV = ModelRegistry::TransformerVariant;
using VV = ModelRegistry::VAEVariant;
using MC = ModelRegistry::ModelComponent;

namespace {

struct Report {
  double fraction;
  std::string message;
};

// Gives each test its own models folder, hub cache and report list. The registry and downloader
// settings are static and outlast a test object, so SetUp has to set them again; TearDown resets
// the custom folder and the overrides.
class ModelDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = flux2test::freshDir("download");
    ModelRegistry::setCustomModelsDirectory(root / "models");
    ModelRegistry::clearPathOverrides();
    Flux2ModelDownloader::setLegacyHubCacheDirectory(root / "hub");
  }
  void TearDown() override {
    ModelRegistry::setCustomModelsDirectory(std::nullopt);
    ModelRegistry::clearPathOverrides();
  }

  Flux2ModelDownloader::Progress recorder() {
    return [this](double f, const std::string& m) { reports.push_back({f, m}); };
  }

  fs::path root;
  std::vector<Report> reports;
  // A token from the surrounding environment would add an authorization header and break the tests
  // that expect none, so HF_TOKEN is controlled for as long as the fixture lives. As a member it
  // is in place before SetUp runs.
  flux2test::ScopedEnv token{"HF_TOKEN", std::nullopt};
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The standard VAE lives in the "vae" folder of the klein repository.
Response vaeRepo(const Request& r) {
  if (r.target == "/api/models/black-forest-labs/FLUX.2-klein-4B/tree/main/vae")
    return {
        // Mixes the two wanted files with a folder, a tokenizer.model and a readme without a size.
        // The weights are listed before config.json, so a download that begins with config.json
        // has reordered the list.
        200,
        R"([{"type":"file","path":"vae/diffusion_pytorch_model.safetensors","size":3000000},)"
        R"({"type":"file","path":"vae/config.json","size":2},)"
        R"({"type":"directory","path":"vae/extra"},{"type":"file","path":"vae/tokenizer.model","size":1},)"
        R"({"type":"file","path":"vae/readme.md"}])"};
  if (r.target == "/black-forest-labs/FLUX.2-klein-4B/resolve/main/vae/config.json") return {200, "{}"};
  if (r.target == "/black-forest-labs/FLUX.2-klein-4B/resolve/main/vae/diffusion_pytorch_model.safetensors")
    return {200, std::string(3000000, 'w')};
  return {404, ""};
}

}  // namespace

TEST_F(ModelDownloadTest, DownloadsFlatIntoStoreFolderConfigFirst) {
  LoopbackServer server(vaeRepo);
  Flux2ModelDownloader downloader(std::nullopt, server.base());
  auto component = MC::vae(VV::standard);
  auto folder = downloader.download(component, recorder());
  EXPECT_EQ(folder, ModelRegistry::localPath(component));
  EXPECT_EQ(readAll(folder / "config.json"), "{}");
  EXPECT_EQ(fs::file_size(folder / "diffusion_pytorch_model.safetensors"), 3000000u);
  EXPECT_FALSE(fs::exists(folder / "tokenizer.model"));  // inside a subfolder: not selected
  // One report for the listing, one before each of the two files and one at the end. ASSERT stops
  // the test if the count differs, since the lines below index into the vector.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].message, "Fetching file list for Flux.2 Standard VAE...");
  EXPECT_EQ(reports[1].message, "Downloading config.json...");
  // The fraction goes by files, not bytes: with one of two files done it is 1/2, although
  // config.json is only 2 of the 3000002 bytes.
  EXPECT_DOUBLE_EQ(reports[2].fraction, 0.5);
  EXPECT_EQ(reports[2].message, "Downloading diffusion_pytorch_model.safetensors...");
  EXPECT_EQ(reports[3].message, "Download complete: 3 MB");
  EXPECT_TRUE(ModelRegistry::isDownloaded(component));
  for (const auto& r : server.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);

  // A second call finds the copy and fetches nothing.
  size_t requests = server.requests().size();
  reports.clear();
  EXPECT_EQ(downloader.download(component, recorder()), folder);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "Model already downloaded");
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(ModelDownloadTest, SwitchedOnProgressLinesNameEachFileWithItsBytes) {
  LoopbackServer server(vaeRepo);
  Flux2ModelDownloader downloader(std::nullopt, server.base());
  platform::logging::ProgressLog::channel.enabled.store(true);
  ::testing::internal::CaptureStderr();
  downloader.download(MC::vae(VV::standard));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  platform::logging::ProgressLog::channel.enabled.store(false);
  const std::string file = "download black-forest-labs/FLUX.2-klein-4B/vae/";
  EXPECT_NE(lines.find(file + "config.json: 2 bytes of 2 bytes (100%)\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(file + "diffusion_pytorch_model.safetensors: 3.0 MB of 3.0 MB (100%)\n"), std::string::npos)
      << lines;
}

TEST_F(ModelDownloadTest, RootListingWithoutModelFilesRemovesNewFolder) {
  LoopbackServer server([](const Request& r) {
    if (r.target.rfind("/api/", 0) == 0)
      return Response{200, R"([{"type":"file","path":"README.md"},{"type":"file","path":"image.png"}])"};
    return Response{404, ""};
  });
  auto component = MC::transformer(TV::klein4B_bf16);
  try {
    Flux2ModelDownloader(std::nullopt, server.base()).download(component);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::modelNotFound);
    EXPECT_STREQ(e.what(), "Model not found: No model files found in black-forest-labs/FLUX.2-klein-4B");
  }
  EXPECT_FALSE(fs::exists(ModelRegistry::localPath(component)));
  EXPECT_EQ(server.requests()[0].target, "/api/models/black-forest-labs/FLUX.2-klein-4B/tree/main");
}

TEST_F(ModelDownloadTest, ListingFailures) {
  // One server reply to the listing request and the error it must turn into. BASE in a message
  // stands for the server's address, which is known only once the server runs.
  struct Case {
    Response response;
    std::string message;
    // This is the status of the reply, even 200 when its body was the problem. It is 0 where the
    // JSON was well formed but a name in it was refused.
    int status;
  };
  const Case cases[] = {
      {{401, ""},
       "Download failed: Authentication required. Set HF_TOKEN environment variable or pass token to downloader.",
       401},
      {{403, ""},
       "Download failed: Access denied. You may need to accept the model's license at "
       "BASE/black-forest-labs/FLUX.2-klein-4B",
       403},
      {{404, ""}, "Download failed: HTTP 404", 404},
      {{500, ""}, "Download failed: HTTP 500", 500},
      {{200, "{}"}, "Download failed: Invalid JSON response", 200},
      {{200, "[1]"}, "Download failed: Invalid JSON response", 200},
      {{200, R"([{"type":"file","path":"../../escape.json"}])"},
       "Download failed: Unsafe file name in listing: ../../escape.json",
       0},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const Request&) { return c.response; });
    std::string expected = c.message;
    if (auto pos = expected.find("BASE"); pos != std::string::npos) expected.replace(pos, 4, server.base());
    try {
      Flux2ModelDownloader(std::nullopt, server.base()).download(MC::transformer(TV::klein4B_bf16));
      ADD_FAILURE() << c.message;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), Flux2Error::Kind::downloadFailed);
      EXPECT_EQ(e.description(), expected);
      EXPECT_EQ(e.httpStatus(), c.status);
    }
    EXPECT_FALSE(fs::exists(ModelRegistry::localPath(MC::transformer(TV::klein4B_bf16))));
  }
}

TEST_F(ModelDownloadTest, FailedFileKeepsEarlierFilesAndNoTemporaries) {
  LoopbackServer server([](const Request& r) {
    if (r.target.rfind("/api/", 0) == 0)
      return Response{200, R"([{"type":"file","path":"a.safetensors","size":5000},{"type":"file","path":"config.json","size":2}])"};
    if (r.target.find("config.json") != std::string::npos) return Response{200, "{}"};
    // Announces 5000 bytes and breaks off after 10. No ETag comes with it, and the partial file
    // must be gone afterwards; the resume test below sends one and expects the partial file to
    // stay.
    Response truncated{200, std::string(5000, 'x')};
    truncated.truncateAfter = 10;
    return truncated;
  });
  auto component = MC::transformer(TV::klein4B_bf16);
  EXPECT_ANY_THROW(Flux2ModelDownloader(std::nullopt, server.base()).download(component));
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(ModelRegistry::localPath(component))) left.push_back(e.path().filename());
  // config.json survives because it is fetched first, although the listing puts a.safetensors
  // ahead of it.
  EXPECT_EQ(left, (std::vector<std::string>{"config.json"}));

  LoopbackServer missing([](const Request& r) {
    if (r.target.rfind("/api/", 0) == 0) return Response{200, R"([{"type":"file","path":"b.safetensors","size":1}])"};
    return Response{404, ""};
  });
  try {
    Flux2ModelDownloader(std::nullopt, missing.base()).download(component);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::downloadFailed);
    EXPECT_STREQ(e.what(), "Download failed: Failed to download b.safetensors");
    EXPECT_EQ(e.httpStatus(), 404);
  }
}

// A weight file that broke off is taken up where it stopped by the next download, with the range
// and the validator the server gave, instead of from its first byte.
TEST_F(ModelDownloadTest, ABrokenOffFileResumesWhereItStopped) {
  std::string weights(50000, 0);
  // i * 13 alone repeats every 256 bytes; adding i / 97 breaks that pattern, so a tail joined at a
  // wrong offset shows up in the final comparison.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = char(i * 13 + i / 97);
  // Length of the first weight reply, changed to -1 once used so that the next reply runs to its
  // end. The lambda holds it by reference, so the change lasts between requests.
  long cut = 20000;
  LoopbackServer server([&](const Request& r) {
    if (r.target.rfind("/api/", 0) == 0)
      return Response{200, R"([{"type":"file","path":"a.safetensors","size":50000},)"
                           R"({"type":"file","path":"config.json","size":2}])"};
    if (r.target.find("config.json") != std::string::npos) return Response{200, "{}"};
    // The answer is built before cut is reset; the other way round the first reply would be whole
    // and nothing would be left to resume.
    Response answer = testhub::fileAnswer(r, weights, {{"ETag", "\"w1\""}}, "\"w1\"", cut);
    cut = -1;
    return answer;
  });
  auto component = MC::transformer(TV::klein4B_bf16);
  const fs::path folder = ModelRegistry::localPath(component);
  EXPECT_ANY_THROW(Flux2ModelDownloader(std::nullopt, server.base()).download(component));
  EXPECT_EQ(fs::file_size(folder / ".a.safetensors.incomplete"), 20000u);
  EXPECT_FALSE(ModelRegistry::isDownloaded(component));

  EXPECT_EQ(Flux2ModelDownloader(std::nullopt, server.base()).download(component), folder);
  const Request asked = server.requests().back();
  // Bytes 0 to 19999 are on disk, so the range starts at 20000 and is open-ended. If-Range makes
  // it conditional: by the HTTP rules, a server whose file no longer matches the ETag sends the
  // whole file instead of a tail that wouldn't fit.
  EXPECT_EQ(asked.headers.at("range"), "bytes=20000-");
  EXPECT_EQ(asked.headers.at("if-range"), "\"w1\"");
  EXPECT_EQ(readAll(folder / "a.safetensors"), weights);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.safetensors", "config.json"}));
}

TEST_F(ModelDownloadTest, TokenGoesToHubOnlyAndIsExported) {
  // Plays the storage host the hub redirects to. Its body has 4 bytes, as both entries in the
  // hub's listing announce.
  LoopbackServer cdn([](const Request&) { return Response{200, "blob"}; });
  std::string cdnBase = cdn.base();
  LoopbackServer hub([&](const Request& r) {
    if (r.target.rfind("/api/", 0) == 0)
      return Response{200, R"([{"type":"file","path":"config.json","size":4},{"type":"file","path":"model.safetensors","size":4}])"};
    return Response{302, "", {{"Location", cdnBase + "/x"}}};
  });
  Flux2ModelDownloader downloader(std::string("tok-abc"), hub.base());
  EXPECT_STREQ(std::getenv("HF_TOKEN"), "tok-abc");
  downloader.download(MC::transformer(TV::klein4B_bf16));
  for (const auto& r : hub.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-abc");
  // Makes sure both files were fetched from there, since the loop below would pass on an empty
  // list.
  ASSERT_EQ(cdn.requests().size(), 2u);
  for (const auto& r : cdn.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);
}

TEST_F(ModelDownloadTest, DestinationProblemsStopBeforeNetwork) {
  LoopbackServer server(vaeRepo);
  auto component = MC::vae(VV::standard);
  auto folder = ModelRegistry::localPath(component);
  fs::create_directories(folder);
  // The link's target is never created, so it dangles like a link to a disk that is not connected.
  // Downloading would put a local file in place of the link.
  fs::create_symlink(root / "gone" / "diffusion_pytorch_model.safetensors",
                     folder / "diffusion_pytorch_model.safetensors");
  try {
    Flux2ModelDownloader(std::nullopt, server.base()).download(component);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::weightsUnreachable);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelDownloadTest, DownloadAllMapsProgressIntoThirds) {
  LoopbackServer server([](const Request& r) {
    if (r.target.rfind("/api/", 0) == 0)
      return Response{200, R"([{"type":"file","path":"config.json","size":4},{"type":"file","path":"model.safetensors","size":4}])"};
    return Response{200, "data"};
  });
  Flux2ModelDownloader downloader(std::nullopt, server.base());
  downloader.downloadAll(flux2::Flux2QuantizationConfig::balanced, recorder());
  EXPECT_TRUE(ModelRegistry::isDownloaded(MC::transformer(TV::qint8)));
  EXPECT_TRUE(ModelRegistry::isDownloaded(MC::vae(VV::standard)));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().message, "All models downloaded");
  // Until the last report, progress stays within the first two thirds; the final message is left
  // out of the loop. The 1e-6 absorbs rounding when fractions are scaled into thirds.
  for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LE(reports[i].fraction, 2.0 / 3.0 + 1e-6);
  // The first request shows that the transformer is fetched before the VAE and that balanced picks
  // the qint8 folder of its repository.
  EXPECT_EQ(server.requests()[0].target, "/api/models/dorvath/flux_qint_8bit/tree/main/flux-2-dev/transformer/qint8");
  EXPECT_ANY_THROW(downloader.downloadAll({flux2::MistralQuantization::mlx8bit, flux2::TransformerQuantization::int4}));
}

TEST_F(ModelDownloadTest, HubCacheSnapshotIsFoundByTheStoreLookup) {
  LoopbackServer server([](const Request& r) {
    if (r.target == "/api/models/black-forest-labs/FLUX.2-small-decoder/tree/main?recursive=true")
      return Response{
          200,
          R"([{"type":"file","path":"config.json","size":2},)"
          R"({"type":"file","path":"diffusion_pytorch_model.safetensors","size":2}])"};
    if (r.target == "/api/models/black-forest-labs/FLUX.2-small-decoder/revision/main")
      return Response{200, R"({"sha":"c0ffee"})"};
    return Response{200, "{}"};
  });
  // Here the hub client writes the cache and the downloader only reads it, so the test fails if
  // the two disagree about the folder layout.
  platform::hub::HubClient client({server.base(), std::nullopt});
  auto folder = client.snapshotToCache("black-forest-labs/FLUX.2-small-decoder", "main", {"*.json", "*.safetensors"},
                                       Flux2ModelDownloader::legacyHubCacheDirectory());
  EXPECT_EQ(Flux2ModelDownloader::findModelPath(MC::vae(VV::smallDecoder)), folder);
  // main is resolved to a commit through the revision request, and that sha names the snapshot
  // folder.
  EXPECT_EQ(folder.filename(), "c0ffee");
}

TEST_F(ModelDownloadTest, OnlyFilesThatAreWhatTheListingAnnouncedTakeTheirName) {
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // of "hello"
  // Each case breaks one rule. jello has the announced 5 bytes, so only the digest can reject it;
  // the last entry has the right body but no size to check it against.
  struct Case {
    const char* name;
    std::string body;
    std::string listed;  // the weight entry's size and lfs members
    std::string message;
  } cases[] = {
      {"longer", "hello world", R"("size":5)", "more than the 5 bytes announced"},
      {"shorter", "hell", R"("size":5)", "sent 4 bytes, 5 were announced"},
      {"digest differs", "jello", R"("size":5,"lfs":{"oid":"sha256:)" + digest + R"(","size":5})",
       "checksum mismatch: expected " + digest},
      {"no size", "hello", R"("lfs":{"oid":"x"})", "No size listed for model.safetensors"},
  };
  auto component = MC::transformer(TV::klein4B_bf16);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    LoopbackServer server([&](const Request& r) {
      if (r.target.rfind("/api/", 0) == 0)
        return Response{200, R"([{"type":"file","path":"config.json","size":2},)"
                             R"({"type":"file","path":"model.safetensors",)" +
                                 c.listed + "}]"};
      if (r.target.find("config.json") != std::string::npos) return Response{200, "{}"};
      return Response{200, body};
    });
    try {
      Flux2ModelDownloader(std::nullopt, server.base()).download(component);
      ADD_FAILURE() << "accepted";
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), Flux2Error::Kind::downloadFailed);
      EXPECT_NE(e.description().find(c.message), std::string::npos) << e.description();
    }
    const auto folder = ModelRegistry::localPath(component);
    std::vector<std::string> left;
    if (fs::exists(folder))
      for (auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
    EXPECT_TRUE(std::find(left.begin(), left.end(), "model.safetensors") == left.end());
    for (const auto& name : left) EXPECT_EQ(name, "config.json");  // no temporary either
    // The cases share one component, so its folder is removed; a config.json kept from one case
    // would otherwise be there for the next.
    fs::remove_all(folder);
  }
}

TEST_F(ModelDownloadTest, AStopEndsTheDownloadAndKeepsFinishedFiles) {
  // Set in the server's handler and polled by the download, which run on different threads, hence
  // atomic.
  std::atomic<bool> stop{false};
  LoopbackServer server([&](const Request& r) {
    if (r.target.rfind("/api/", 0) == 0)
      return Response{200, R"([{"type":"file","path":"config.json","size":2},)"
                           R"({"type":"file","path":"model.safetensors","size":100}])"};
    if (r.target.find("config.json") != std::string::npos) return Response{200, "{}"};
    // Raised only when the weights are asked for, by which time config.json is finished. The reply
    // then stalls, so the download has to notice the stop while it waits for data.
    stop = true;
    return Response{200, std::string(100, 'w'), {}, 10, 30000};  // ten bytes, then silence
  });
  auto component = MC::transformer(TV::klein4B_bf16);
  try {
    Flux2ModelDownloader(std::nullopt, server.base(), [&] { return stop.load(); }).download(component);
    ADD_FAILURE();
  } catch (const platform::hub::HubError& e) {
    // The stop arrives as the hub client's own error, not wrapped in Flux2Error, so a caller can
    // tell it from a failed download.
    EXPECT_EQ(e.kind(), platform::hub::HubError::Kind::aborted);
  }
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(ModelRegistry::localPath(component))) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json"}));
}

TEST_F(ModelDownloadTest, TwoDownloadsOfOnePartAtOnceFetchItOnce) {
  LoopbackServer server([](const Request& r) {
    Response slow = vaeRepo(r);
    slow.pieceBytes = 500000;  // long enough for the other download to meet this one
    slow.pieceMillis = 20;
    return slow;
  });
  auto component = MC::vae(VV::standard);
  // Sized before the threads start: each one holds a reference to its own element, which growth of
  // the vector would invalidate.
  std::vector<fs::path> folders(2);
  std::vector<std::thread> downloads;
  // Each thread builds its own downloader, so the two can't meet through a shared downloader
  // object. A fetch by both would make six requests instead of three.
  for (auto& folder : folders)
    downloads.emplace_back([&] { folder = Flux2ModelDownloader(std::nullopt, server.base()).download(component); });
  for (auto& download : downloads) download.join();
  EXPECT_EQ(folders[0], ModelRegistry::localPath(component));
  EXPECT_EQ(folders[1], folders[0]);
  EXPECT_EQ(server.requests().size(), 3u);  // one listing, two files
  EXPECT_EQ(fs::file_size(folders[0] / "diffusion_pytorch_model.safetensors"), 3000000u);
}
