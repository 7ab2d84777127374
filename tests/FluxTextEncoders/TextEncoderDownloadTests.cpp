/*
 * Runs the text-encoder downloader against a loopback HTTP server that plays the hub, and checks
 * the requests it makes, the files it leaves on disk, its progress reports and its console text.
 * The fixture moves HOME, the caches folder and the custom models folder into a temporary tree,
 * all of them process-wide settings that have to be put back after each test. A test starts a
 * server, calls pointAt so that the hub client uses its address, may lay out files that are
 * already present, and then runs a download. The server has to live until the last download or
 * request check is done.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "FluxTextEncoders/Loading/TextEncoderModelDownloader.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Hub/Sha256.h"
#include "TestFiles.h"
#include "tests/Platform/Hub/LoopbackServer.h"

namespace fs = std::filesystem;
using fluxtext::FluxEncoderError;
using fluxtext::ModelVariant;
using fluxtext::Qwen3Variant;
using fluxtext::TextEncoderModelDownloader;
using fluxtext::TextEncoderModelRegistry;
using testhub::LoopbackServer;
using testhub::Request;
using testhub::Response;
using D = TextEncoderModelDownloader;

namespace {

// One progress call as recorder() saw it. The tests compare the order of these entries as well as
// their contents.
struct Report {
  double fraction;
  std::string message;
};

// A fake hub: each repository holds config.json, a tokenizer and two weight shards.
Response fakeHub(const Request& r) {
  // Targets are matched by substring, and the first match wins. The listing is tested first, so no
  // later file rule can answer it.
  if (r.target.find("/tree/main") != std::string::npos)
    return {
        // The listed sizes are the lengths of the bodies served below: 2 for "{}", 3 for "tok" and
        // 4 for "wwww". Change a body and its size together. README.md is listed so that a test
        // can show it is not fetched; the other four files make the "4/4" in the last progress
        // message.
        200,
        R"([{"type":"file","path":"config.json","size":2},{"type":"file","path":"tokenizer.model","size":3},)"
        R"({"type":"file","path":"model-00001-of-00002.safetensors","size":4},)"
        R"({"type":"file","path":"model-00002-of-00002.safetensors","size":4},{"type":"file","path":"README.md"}])"};
  // One byte more than the 1000-byte tekken.json which the Mistral test expects to be replaced, so
  // the fetched file is just large enough to be kept by the next download.
  if (r.target.find("tekken.json") != std::string::npos) return {200, std::string(1001, 't')};
  if (r.target.find("config.json") != std::string::npos) return {200, "{}"};
  if (r.target.find("tokenizer.model") != std::string::npos) return {200, "tok"};
  if (r.target.find(".safetensors") != std::string::npos) return {200, "wwww"};
  return {404, ""};
}

class TextEncoderDownloadTest : public ::testing::Test {
 protected:
  // Runs after the members are initialised, so oldHome already holds the real HOME when it is
  // overwritten here.
  void SetUp() override {
    root = fluxtext::testfiles::freshTempDir("te-download");
    fs::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "caches").c_str(), 1);
    // A token from the developer's environment could otherwise end up in the requests, and the
    // Mistral test expects none with an authorization header.
    unsetenv("HF_TOKEN");
    // The last folder name matters: with "models" the download folder and the folder searched by
    // lookups are the same. CustomFolderNotNamedModelsUsesSiblingFolder covers another name.
    D::setCustomModelsDirectory(root / "models");
  }
  void TearDown() override {
    // The custom folder is static state of the downloader and would carry over into the next test
    // in this process.
    D::setCustomModelsDirectory(std::nullopt);
    unsetenv("HF_ENDPOINT");
    unsetenv("XDG_CACHE_HOME");
    if (oldHome) setenv("HOME", oldHome->c_str(), 1);
    // Comes after HF_ENDPOINT is removed, so that the hub client is set up again without the
    // address of a server that is already gone.
    D::reconfigureHubApi();
  }

  // The variable has to be set before reconfigureHubApi is called. A test that starts a second
  // server must call this again, as HubErrorsPassThroughWithStatus does in its loop.
  void pointAt(const LoopbackServer& server) {
    setenv("HF_ENDPOINT", server.base().c_str(), 1);
    D::reconfigureHubApi();
  }
  // The callback holds this, so it must not outlive the test. Nothing clears reports between
  // downloads: a test that records two downloads sees both in one list.
  D::Progress recorder() {
    return [this](double f, const std::string& m) { reports.push_back({f, m}); };
  }

  // Copied into a string because the pointer from getenv may no longer hold the old text once
  // setenv has changed the variable.
  std::optional<std::string> oldHome =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  fs::path root;
  std::vector<Report> reports;
};

}  // namespace

// A config.json and one weights file of a single byte are enough to count as complete, so the
// check does not depend on real weights. The server is there only to prove that it is never asked.
TEST_F(TextEncoderDownloadTest, CompleteQwen3FolderIsReturnedWithoutNetwork) {
  LoopbackServer server(fakeHub);
  pointAt(server);
  auto folder = root / "models" / "lmstudio-community" / "Qwen3-4B-MLX-8bit";
  fluxtext::testfiles::writeFile(folder / "config.json", "{}");
  fluxtext::testfiles::writeFile(folder / "model.safetensors");
  testing::internal::CaptureStdout();
  auto got = D().downloadQwen3(TextEncoderModelRegistry::shared().defaultQwen3Model(), recorder());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(got, folder);
  // Stops the test here on a wrong count, since the next lines index into the list.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fraction, 1.0);
  EXPECT_EQ(reports[0].message, "Qwen3 model already downloaded");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TextEncoderDownloadTest, Qwen3DownloadLandsWhereLookupsFindIt) {
  LoopbackServer server(fakeHub);
  pointAt(server);
  testing::internal::CaptureStdout();
  auto folder = D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit, recorder());
  std::string out = testing::internal::GetCapturedStdout();
  // The custom folder ends in "models", so the client's folder is the download folder.
  EXPECT_EQ(folder, root / "models" / "lmstudio-community" / "Qwen3-4B-MLX-8bit");
  EXPECT_TRUE(fs::exists(folder / "tokenizer.model"));
  // The hub lists README.md, but the downloader picks only the files it needs.
  EXPECT_FALSE(fs::exists(folder / "README.md"));
  EXPECT_EQ(D::findQwen3ModelPath(Qwen3Variant::qwen3_4B_8bit), folder);
  // Start, last file and completion are the three reports checked. The number in between is left
  // open, so the checks count from the front and the back.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().message, "Starting download of Qwen3 4B (8-bit)...");
  EXPECT_EQ(reports.front().fraction, 0.0);
  EXPECT_EQ(reports[reports.size() - 2].message, "Downloading file 4/4");
  EXPECT_EQ(reports.back().message, "Download complete!");
  EXPECT_EQ(reports.back().fraction, 1.0);
  EXPECT_NE(
      out.find(
          "\nDownloading Qwen3 4B (8-bit) from HuggingFace...\nRepository: lmstudio-community/Qwen3-4B-MLX-8bit\n\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\nQwen3 download complete: " + folder.string() + "\n"), std::string::npos) << out;
}

// The text encoder's large shard that broke off is taken up where it stopped by the next start,
// with the range and the validator the server gave; the files finished before are kept.
TEST_F(TextEncoderDownloadTest, ABrokenOffShardResumesWhereItStopped) {
  std::string shard(30000, 0);
  // The i / 89 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 2816 + 2, which is 2 modulo 256. A rest joined at the wrong offset therefore shows up in
  // the comparison at the end.
  for (size_t i = 0; i < shard.size(); ++i) shard[i] = char(i * 11 + i / 89);
  // The server's lambda refers to this variable, so changing it between answers changes what the
  // next request gets.
  long cut = 12000;
  LoopbackServer server([&](const Request& r) {
    if (r.target.find("/tree/main") != std::string::npos)
      return Response{200, R"([{"type":"file","path":"config.json","size":2},)"
                           R"({"type":"file","path":"model.safetensors","size":30000}])"};
    if (r.target.find("config.json") != std::string::npos) return Response{200, "{}"};
    if (r.target.find("model.safetensors") == std::string::npos) return Response{404, ""};
    Response answer = testhub::fileAnswer(r, shard, {{"ETag", "\"s1\""}}, "\"s1\"", cut);
    // Only the first answer for the shard is cut at 12000 bytes; later ones are not, so the second
    // start can finish.
    cut = -1;
    return answer;
  });
  pointAt(server);
  testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit, recorder()));
  const fs::path folder = root / "models" / "lmstudio-community" / "Qwen3-4B-MLX-8bit";
  // The bytes received so far stay in a hidden file beside the target. Its size is the offset at
  // which the next start goes on.
  EXPECT_EQ(fs::file_size(folder / ".model.safetensors.incomplete"), 12000u);
  // Taken between the two starts, so that the requests of the first one can be subtracted.
  const size_t before = server.requests().size();
  EXPECT_EQ(D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit, recorder()), folder);
  testing::internal::GetCapturedStdout();
  std::vector<Request> files;
  for (const auto& r : server.requests())
    if (r.target.find("/resolve/") != std::string::npos) files.push_back(r);
  // The second start fetched only the rest of the shard.
  ASSERT_EQ(server.requests().size() - before, 2u);  // the listing and the shard
  // The range starts at byte 12000, counted from zero, which is the first byte not yet stored.
  // If-Range makes the server send the whole file instead if its ETag is no longer "s1", so parts
  // of two versions are not joined. A missing header makes at() throw and fails the test.
  EXPECT_EQ(files.back().headers.at("range"), "bytes=12000-");
  EXPECT_EQ(files.back().headers.at("if-range"), "\"s1\"");
  std::ifstream in(folder / "model.safetensors", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), shard);
  // Both helper files have to go once the shard is whole: the partial data and the record kept
  // beside it.
  EXPECT_FALSE(fs::exists(folder / ".model.safetensors.incomplete"));
  EXPECT_FALSE(fs::exists(folder / ".model.safetensors.incomplete-record"));
}

// With a custom folder named "store" the files land in the "models" folder next to it. The lookup
// does not find that finished download, which the last check fixes as the expected result.
TEST_F(TextEncoderDownloadTest, CustomFolderNotNamedModelsUsesSiblingFolder) {
  LoopbackServer server(fakeHub);
  D::setCustomModelsDirectory(root / "store");
  pointAt(server);
  testing::internal::CaptureStdout();
  auto folder = D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(folder, root / "models" / "lmstudio-community" / "Qwen3-4B-MLX-8bit");
  EXPECT_FALSE(D::isQwen3ModelDownloaded(Qwen3Variant::qwen3_4B_8bit));
}

// The weights are complete, so only the tokenizer file is at stake. A tekken.json of 1000 bytes is
// fetched again, one of 1001 bytes is kept.
TEST_F(TextEncoderDownloadTest, MistralFetchesTekkenAndRefetchesSmallOne) {
  LoopbackServer server(fakeHub);
  pointAt(server);
  auto row = TextEncoderModelRegistry::shared().defaultModel();
  auto folder = root / "models" / "lmstudio-community" / "Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit";
  fluxtext::testfiles::writeFile(folder / "config.json", "{}");
  fluxtext::testfiles::writeFile(folder / "model.safetensors");
  fluxtext::testfiles::writeFile(folder / "tekken.json", std::string(1000, 'o'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(D().download(row, recorder()), folder);
  std::string out = testing::internal::GetCapturedStdout();
  // No start message appears, because the model itself is not downloaded: just the tokenizer step
  // at 0.9 and the closing report.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "Downloading tekken.json tokenizer...");
  EXPECT_EQ(reports[0].fraction, 0.9);
  EXPECT_EQ(reports[1].message, "Model already downloaded");
  EXPECT_EQ(fs::file_size(folder / "tekken.json"), 1001u);
  // The size is printed in whole megabytes, so 1001 bytes show as 0.
  EXPECT_NE(out.find("tekken.json downloaded successfully (0MB)"), std::string::npos) << out;
  for (const auto& r : server.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);
  // 1001 bytes is enough: no second fetch.
  size_t before = server.requests().size();
  testing::internal::CaptureStdout();
  D().download(ModelVariant::mlx8bit);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(server.requests().size(), before);
}

// Every request gets a 500, yet the download returns the folder, because config.json and the
// weights are already there. A missing tekken.json costs a warning on the console and no
// exception.
TEST_F(TextEncoderDownloadTest, TekkenFailureOnlyWarns) {
  LoopbackServer server([](const Request&) { return Response{500, ""}; });
  pointAt(server);
  auto folder = root / "models" / "lmstudio-community" / "Mistral-Small-3.2-24B-Instruct-2506-MLX-8bit";
  fluxtext::testfiles::writeFile(folder / "config.json", "{}");
  fluxtext::testfiles::writeFile(folder / "model.safetensors");
  testing::internal::CaptureStdout();
  EXPECT_EQ(D().download(ModelVariant::mlx8bit), folder);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Warning: Failed to download tekken.json - response invalid"),
            std::string::npos);
}

TEST_F(TextEncoderDownloadTest, RefusalsComeBeforeAnyTransfer) {
  LoopbackServer server(fakeHub);
  pointAt(server);
  auto folder = root / "models" / "lmstudio-community" / "Qwen3-4B-MLX-8bit";
  fs::create_directories(folder);
  // Shards 1 to 5 of 6 are links to files in another folder and shard 6 is missing. A download
  // would put local copies in place of the links, so it has to be refused.
  for (int i = 1; i <= 5; ++i) {
    std::string name = "model-0000" + std::to_string(i) + "-of-00006.safetensors";
    fluxtext::testfiles::writeFile(root / "external" / name);
    fs::create_symlink(root / "external" / name, folder / name);
  }
  try {
    D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit);
    // Reached only if nothing was thrown. ADD_FAILURE lets the test go on to the second refusal,
    // where FAIL would end it.
    ADD_FAILURE();
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::weightsRelocated);
    EXPECT_EQ(e.description(),
              folder.string() +
                  " holds relocated weight files (symlinks) but is incomplete "
                  "(model-00006-of-00006.safetensors) \u2014 restore the missing shards at the "
                  "relocation target; downloading here would replace the live links with local copies.");
  }
  // Removing the target leaves a dangling link for shard 2. This case goes before the incomplete
  // set: shard 6 is still missing, but the error has the other kind and names only shard 2.
  fs::remove(root / "external" / "model-00002-of-00006.safetensors");
  try {
    D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit);
    ADD_FAILURE();
  } catch (const FluxEncoderError& e) {
    EXPECT_EQ(e.kind(), FluxEncoderError::Kind::weightsUnreachable);
    EXPECT_EQ(e.names(), (std::vector<std::string>{"model-00002-of-00006.safetensors"}));
  }
  EXPECT_TRUE(server.requests().empty());
}

// The status the hub answered with has to reach the caller. The token has to be sent as a bearer
// header, but must not show up in the exception text or on the console.
TEST_F(TextEncoderDownloadTest, HubErrorsPassThroughWithStatus) {
  for (int status : {401, 403, 404, 500}) {
    LoopbackServer server([status](const Request&) { return Response{status, ""}; });
    pointAt(server);
    testing::internal::CaptureStdout();
    try {
      D(std::string("tok-xyz")).downloadQwen3(Qwen3Variant::qwen3_8B_4bit);
      ADD_FAILURE();
    } catch (const platform::hub::HubError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(std::string(e.what()).find("tok-xyz"), std::string::npos);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("tok-xyz"), std::string::npos);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer tok-xyz");
  }
}

// A path that exists is returned as it is, without a request. Other text is taken as a repository
// id and downloaded below the models folder.
TEST_F(TextEncoderDownloadTest, ResolveModel) {
  LoopbackServer server(fakeHub);
  pointAt(server);
  auto local = root / "local-model";
  fluxtext::testfiles::writeFile(local / "config.json", "{}");
  EXPECT_EQ(D().resolveModel(local.string()), local);
  EXPECT_TRUE(server.requests().empty());
  testing::internal::CaptureStdout();
  auto folder = D().resolveModel("org/other");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(folder, root / "models" / "org" / "other");
  EXPECT_TRUE(fs::exists(folder / "model-00002-of-00002.safetensors"));
  EXPECT_FALSE(fs::exists(folder / "tokenizer.model"));  // only json and safetensors here
}

// A download stopped midway leaves some files of one version; the hub then publishes a new one
// whose files have the same sizes. The next download fetches every file that is not the new
// version instead of keeping the old ones beside the new configuration.
TEST_F(TextEncoderDownloadTest, AVersionChangeOnTheHubReplacesFilesKeptFromTheOldOne) {
  std::map<std::string, std::string> files;  // repository path -> body of the current version
  std::string version;
  std::string failing;  // a path the hub answers with 500
  // Bodies of versions "A" and "B" differ only in their last characters and have equal lengths, so
  // a check by size alone would take an old file for a new one.
  const auto publish = [&](const std::string& v) {
    version = v;
    files = {{"config.json", R"({"v":")" + v + R"("})"},
             {"model-00001-of-00002.safetensors", "weights-1-" + v},
             {"model-00002-of-00002.safetensors", "weights-2-" + v}};
  };
  LoopbackServer server([&](const Request& r) {
    if (r.target.find("/tree/main") != std::string::npos) {
      nlohmann::json list = nlohmann::json::array();
      // The map keeps its paths sorted, so the listing names config.json first, then shard 1, then
      // shard 2, which is the one that fails in the first run.
      for (const auto& [path, body] : files) {
        nlohmann::json entry = {{"type", "file"}, {"path", path}, {"size", body.size()}};
        if (path.ends_with(".safetensors")) {
          platform::hub::Sha256 hash;
          hash.update(body.data(), body.size());
          // A weights entry carries two ids: its own oid, and under lfs the SHA-256 of the body,
          // which can be compared with a file on disk. config.json has only the first kind, and
          // its value here is not a hash of the content.
          entry["oid"] = "pointer-" + path + "-" + version;
          entry["lfs"] = {{"oid", "sha256:" + hash.hexDigest()}, {"size", body.size()}};
        } else {
          entry["oid"] = "blob-" + path + "-" + version;
        }
        list.push_back(entry);
      }
      return Response{200, list.dump()};
    }
    for (const auto& [path, body] : files)
      if (r.target.ends_with("/resolve/main/" + path)) return path == failing ? Response{500, ""} : Response{200, body};
    return Response{404, ""};
  });
  pointAt(server);
  const fs::path folder = root / "models" / "lmstudio-community" / "Qwen3-4B-MLX-8bit";
  // Gives an empty string for a file that is not there, so a missing file fails the comparisons
  // below.
  const auto read = [&](const std::string& name) {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  publish("A");
  failing = "model-00002-of-00002.safetensors";
  testing::internal::CaptureStdout();
  EXPECT_THROW(D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit), platform::hub::HubError);
  // Shard 1 of the old version must really be on disk, or the second half would prove nothing
  // about replacing it.
  ASSERT_EQ(read("model-00001-of-00002.safetensors"), "weights-1-A");

  publish("B");
  failing.clear();
  EXPECT_EQ(D().downloadQwen3(Qwen3Variant::qwen3_4B_8bit), folder);
  testing::internal::GetCapturedStdout();
  // Checks each file of version B, including the shard that was complete in version A.
  for (const auto& [path, body] : files) EXPECT_EQ(read(path), body) << path;
}
