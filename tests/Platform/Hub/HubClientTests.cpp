/*
 * Runs HubClient against small servers on the loopback address whose handlers play the hub: they
 * answer listings, files, redirects, errors, and bodies that break off or trickle. A test usually
 * makes a fresh folder, points a client at its server, and then checks both what is left on the
 * disk and which requests the server recorded. The helpers for paths, the cache folder and origins
 * are tested without a server. The last tests let fetches compete for one folder, with threads and
 * with a forked process that holds the download lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Hub/HubClient.h"
#include "Platform/Hub/HubError.h"
#include "Platform/Hub/PartialDownload.h"
#include "Platform/Hub/Sha256.h"
#include "Platform/Logging/ProgressLog.h"
#include "tests/Platform/Hub/LoopbackServer.h"

namespace fs = std::filesystem;
using platform::hub::HubClient;
using platform::hub::HubError;
using testhub::LoopbackServer;
using testhub::Request;
using testhub::Response;

namespace {

// The token clientFor uses unless told otherwise. Tests look for it in the recorded headers and
// check that it stays out of error messages.
const char* kToken = "secret-token-123";

// Whatever an earlier call with the same name left is removed, so a loop may ask for the same
// folder in each round and start empty. The process id keeps parallel runs apart.
fs::path freshDir(const std::string& name) {
  auto dir = fs::path(::testing::TempDir()) / ("hub-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails instead of throwing.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Paths below dir, folders included: a file in vae gives both "vae" and "vae/config.json". Sorted,
// because the iterator's order is unspecified; names that begin with a dot come before letters.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Pass std::nullopt for a client without a token; leaving the argument out gives kToken.
HubClient clientFor(const LoopbackServer& server, std::optional<std::string> token = kToken) {
  HubClient::Options o;
  o.endpoint = server.base();
  o.token = token;
  return HubClient(o);
}

// A fake repository "org/model" with two pages of listing and a few files.
Response fakeRepo(const Request& r) {
  // Targets are compared whole, query included, so a client that asks in another form gets the 404
  // below. The Link header leads to the second page.
  if (r.target == "/api/models/org/model/tree/main?recursive=true")
    return {200,
            R"([{"type":"file","path":"config.json","size":2},{"type":"directory","path":"vae"},)"
            R"({"type":"file","path":"README.md","size":5}])",
            {{"Link", "</api/models/org/model/tree/main?recursive=true&cursor=2>; rel=\"next\""}}};
  // The last two entries are malformed on purpose, one without a type and one whose path is a
  // number; the listing test expects them to be passed over.
  if (r.target == "/api/models/org/model/tree/main?recursive=true&cursor=2")
    return {200,
            R"([{"type":"file","path":"vae/config.json","size":2},{"type":"file","path":"model.safetensors","size":7},)"
            R"({"path":"no-type.json"},{"type":"file","path":5}])"};
  // The commit id that names the snapshot folder in the hub cache layout.
  if (r.target == "/api/models/org/model/revision/main") return {200, R"({"sha":"abc123"})"};
  // The bodies have the sizes the listing announces (2, 2, 7 and 5 bytes); a snapshot refuses a
  // file of another length.
  if (r.target == "/org/model/resolve/main/config.json") return {200, "{}"};
  if (r.target == "/org/model/resolve/main/vae/config.json") return {200, "[]"};
  if (r.target == "/org/model/resolve/main/model.safetensors") return {200, "weights"};
  if (r.target == "/org/model/resolve/main/README.md") return {200, "hello"};
  return {404, "not found"};
}

}  // namespace

TEST(HubPathsTest, SafetyChecks) {
  // Dots are refused only as a whole path component: "..x" and "y.." are ordinary names.
  for (const char* ok : {"config.json", "vae/config.json", "a/b/c.safetensors", "..x/y..", "name with space"})
    EXPECT_TRUE(platform::hub::isSafeRelativePath(ok)) << ok;
  // Refused are the empty path, an absolute one, the components "." and "..", empty components
  // (also after a trailing slash), backslashes and control characters such as a newline.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/", "a\\..\\b", "a\nb", ".."})
    EXPECT_FALSE(platform::hub::isSafeRelativePath(bad)) << bad;
  EXPECT_TRUE(platform::hub::isValidRepoId("org/name"));
  EXPECT_FALSE(platform::hub::isValidRepoId("org/name/extra"));
  EXPECT_FALSE(platform::hub::isValidRepoId("../name"));
  EXPECT_EQ(platform::hub::hubCacheFolderName("org/name"), "models--org--name");
  // The star also spans slashes, so "*.json" reaches into vae. A pattern has to cover the whole
  // path: the trailing ".bak" is enough to miss.
  EXPECT_TRUE(platform::hub::matchesPattern("vae/config.json", "*.json"));
  EXPECT_FALSE(platform::hub::matchesPattern("tokenizer.model.bak", "tokenizer.model"));
}

// HF_HUB_CACHE names the folder itself and wins over HF_HOME, to which "hub" is added; without
// either it lies below the home folder. An empty value counts as unset, and a leading "~" stands
// for HOME.
TEST(HubCacheTest, LocationFollowsTheHubsEnvironment) {
  const struct {
    const char* hubCache;  // nullptr: unset
    const char* hfHome;
    std::string expected;
  } cases[] = {
      {"/data/hub-cache", "/data/hf", "/data/hub-cache"},
      {nullptr, "/data/hf", "/data/hf/hub"},
      {"", "/data/hf", "/data/hf/hub"},
      {nullptr, nullptr, "/home/someone/.cache/huggingface/hub"},
      {nullptr, "", "/home/someone/.cache/huggingface/hub"},
      {"~/hub-cache", nullptr, "/home/someone/hub-cache"},
      {nullptr, "~", "/home/someone/hub"},
  };
  // Copied into a string, because the pointer getenv returns may no longer be valid after the
  // setenv below.
  const std::optional<std::string> home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  setenv("HOME", "/home/someone", 1);
  for (const auto& c : cases) {
    const auto set = [](const char* name, const char* value) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    };
    set("HF_HUB_CACHE", c.hubCache);
    set("HF_HOME", c.hfHome);
    EXPECT_EQ(platform::hub::hubCacheDirectory(), fs::path(c.expected))
        << (c.hubCache ? c.hubCache : "(unset)") << " " << (c.hfHome ? c.hfHome : "(unset)");
  }
  unsetenv("HF_HUB_CACHE");
  unsetenv("HF_HOME");
  if (home) setenv("HOME", home->c_str(), 1);
}

TEST(HubEndpointTest, Origins) {
  using platform::hub::originOf;
  // The host is lowered, so origins compare equal whatever the case, and a URL without a port gets
  // its scheme's default.
  auto a = originOf("https://Hub.Example/x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "hub.example");
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(originOf("http://127.0.0.1:8080/a")->port, 8080);
  EXPECT_EQ(originOf("http://user@evil.example@127.0.0.1/")->host, "127.0.0.1");
  EXPECT_FALSE(originOf("ftp://x/"));
  // A port must fit in 16 bits, up to 65535.
  EXPECT_FALSE(originOf("http://x:99999/"));
  EXPECT_FALSE(originOf("/just/a/path"));
}

TEST(HubEndpointTest, DefaultIsHttpsAndEnvironmentOverrides) {
  unsetenv("HF_ENDPOINT");
  EXPECT_EQ(platform::hub::defaultEndpoint(), "https://huggingface.co");
  // The trailing slash is dropped from the result.
  setenv("HF_ENDPOINT", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(platform::hub::defaultEndpoint(), "http://127.0.0.1:9");
  // A value that is not a URL is ignored in favour of the default and raises no error.
  setenv("HF_ENDPOINT", "not a url", 1);
  EXPECT_EQ(platform::hub::defaultEndpoint(), "https://huggingface.co");
  unsetenv("HF_ENDPOINT");
}

TEST(HubClientTest, ListsAllPagesAndOnlyFiles) {
  LoopbackServer server(fakeRepo);
  ASSERT_TRUE(server.ok());
  auto files = clientFor(server).listFiles("org/model");
  std::vector<std::string> paths;
  for (auto& f : files) paths.push_back(f.path);
  // The order is the server's, page after page; the folder "vae" and the malformed entries are
  // missing.
  EXPECT_EQ(paths, (std::vector<std::string>{"config.json", "README.md", "vae/config.json", "model.safetensors"}));
  EXPECT_EQ(files[3].size, 7);
  // Holds for the request of the second page too. The recorded header names are in lower case;
  // at() throws, and so fails the test, when the header is missing.
  for (const auto& r : server.requests()) EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kToken);
}

TEST(HubClientTest, NoTokenNoHeader) {
  LoopbackServer server(fakeRepo);
  clientFor(server, std::nullopt).listFiles("org/model");
  for (const auto& r : server.requests()) EXPECT_EQ(r.headers.count("authorization"), 0u);
}

TEST(HubClientTest, HttpStatusesAreTyped) {
  // For each status both a listing and a download must throw with that status, and the download
  // must leave its folder empty.
  for (int status : {401, 403, 404, 500}) {
    LoopbackServer server([status](const Request&) { return Response{status, "nope"}; });
    auto dir = freshDir("status");
    try {
      clientFor(server).listFiles("org/model");
      ADD_FAILURE() << status;
    } catch (const HubError& e) {
      EXPECT_EQ(e.kind(), HubError::Kind::httpStatus);
      EXPECT_EQ(e.status(), status);
      // Error messages end up in logs, so the token must not be part of them.
      EXPECT_EQ(std::string(e.what()).find(kToken), std::string::npos);
    }
    try {
      clientFor(server).downloadFile("org/model", "main", "config.json", dir / "config.json");
      ADD_FAILURE() << status;
    } catch (const HubError& e) {
      EXPECT_EQ(e.status(), status);
    }
    EXPECT_TRUE(entries(dir).empty()) << status;
  }
}

TEST(HubClientTest, BadListingBodyIsInvalidResponse) {
  // Valid JSON of the wrong shape, an object where a listing is an array: the parser accepts it
  // and the check of the shape has to refuse it.
  LoopbackServer server([](const Request&) { return Response{200, R"({"not":"an array"})"}; });
  try {
    clientFor(server).listFiles("org/model");
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::invalidResponse);
  }
}

TEST(HubClientTest, DownloadReplacesAtomicallyAndTruncationLeavesNothing) {
  auto dir = freshDir("download");
  fs::path dest = dir / "model.safetensors";
  { std::ofstream(dest) << "old"; }
  LoopbackServer good([](const Request&) { return Response{200, "new contents"}; });
  int64_t lastReceived = 0;
  clientFor(good).downloadFile("org/model", "main", "model.safetensors", dest,
                               [&](int64_t received, int64_t) { lastReceived = received; });
  EXPECT_EQ(readAll(dest), "new contents");
  // The last progress call reports the full length: "new contents" has 12 bytes.
  EXPECT_EQ(lastReceived, 12);
  // The target alone: no partial file or record stays beside it after success.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"model.safetensors"}));

  // The connection ends after 100 of 1000 bytes. The answer has no ETag or date, so the partial
  // bytes are not kept either.
  LoopbackServer truncated([](const Request&) {
    Response r{200, std::string(1000, 'x')};
    r.truncateAfter = 100;
    return r;
  });
  try {
    clientFor(truncated).downloadFile("org/model", "main", "model.safetensors", dest);
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::transport);
  }
  // The earlier file survives, as the target is replaced only by a complete download.
  EXPECT_EQ(readAll(dest), "new contents");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"model.safetensors"}));
}

// A download that breaks off keeps its bytes beside the target with the server's validator, and the
// next one asks for the rest while the server's file is the same (Range with If-Range): the file
// comes out whole and checked, and nothing is left beside it. A server's file that changed is
// fetched again from its start; bytes that no longer match the digest are dropped.
TEST(HubClientTest, ABrokenOffDownloadResumesWhereItStopped) {
  // Both bodies have the same length, so a changed file cannot be told by its size.
  std::string first(100000, 0), second(100000, 0);
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so that bytes joined at a
  // wrong offset show up. For example, byte 0 is 0 while byte 256 is 1793 mod 256 = 1.
  for (size_t i = 0; i < first.size(); ++i) first[i] = char(i * 7 + i / 251), second[i] = char(i * 3 + 1);
  const auto digest = [](const std::string& body) {
    platform::hub::Sha256 hash;
    hash.update(body.data(), body.size());
    return hash.hexDigest();
  };
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;  // the server's validators
    // If-Range takes only a strong ETag, so beside a weak one (W/) the Last-Modified date is
    // named. Empty means the server gives nothing to recognise its file by.
    std::string validator;                       // the one If-Range must name
    bool changed = false;                        // the server's file changes after the break
    bool damaged = false;                        // the kept bytes are changed on the disk
    bool withDigest = false;
  } cases[] = {
      {"by its ETag", {{"ETag", "\"v1\""}}, "\"v1\""},
      {"by its date when the ETag is weak", {{"ETag", "W/\"v1\""}, {"Last-Modified", date}}, date},
      {"checked against its digest", {{"ETag", "\"v1\""}}, "\"v1\"", false, false, true},
      {"a changed file from its start", {{"ETag", "\"v1\""}}, "\"v1\"", true},
      {"damaged bytes dropped", {{"ETag", "\"v1\""}}, "\"v1\"", false, true, true},
      {"nothing kept without a validator", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = first;
    auto headers = c.headers;
    std::string validator = c.validator;
    // The first answer breaks off after 40000 bytes; the handler then sets -1, and later answers
    // are whole.
    long cut = 40000;
    // The handler holds the variables by reference: assigning body, headers and validator between
    // two fetches is how the server's file changes.
    LoopbackServer server([&](const Request& r) {
      Response answer = testhub::fileAnswer(r, body, headers, validator, cut);
      cut = -1;
      return answer;
    });
    const auto dir = freshDir("resume");
    const fs::path dest = dir / "w.bin";
    const std::optional<std::string> sha = c.withDigest ? std::optional(digest(first)) : std::nullopt;
    // 100000 is the length of both bodies, so the size check passes for the changed file as well.
    // The digest, where given, is that of the first body.
    const auto fetch = [&] { clientFor(server).downloadFile("org/model", "main", "w.bin", dest, {}, 100000, sha); };
    EXPECT_THROW(fetch(), HubError);
    // Without a validator nothing could show that the rest belongs to the same file, so the bytes
    // are dropped at the break and the second fetch asks for the whole file, with no Range.
    if (c.validator.empty()) {
      EXPECT_EQ(entries(dir), std::vector<std::string>{});
      fetch();
      EXPECT_EQ(server.requests().back().headers.count("range"), 0u);
      EXPECT_EQ(readAll(dest), first);
      continue;
    }
    // The partial data and the record that describes it, both named after the target with a
    // leading dot.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{".w.bin.incomplete", ".w.bin.incomplete-record"}));
    EXPECT_EQ(fs::file_size(dir / ".w.bin.incomplete"), 40000u);
    if (c.changed) body = second, headers = {{"ETag", "\"v2\""}}, validator = "\"v2\"";
    // Opening with in and out does not truncate: put overwrites the first byte, which was 0, and
    // the file keeps its 40000 bytes. Only the digest can tell.
    if (c.damaged) std::fstream(dir / ".w.bin.incomplete", std::ios::in | std::ios::out | std::ios::binary).put('!');
    if (c.damaged) {
      try {
        fetch();
        ADD_FAILURE() << "accepted";
      } catch (const HubError& e) {
        EXPECT_EQ(e.kind(), HubError::Kind::invalidResponse) << e.what();
      }
      // The data and its record both go after the mismatch. If they stayed, each later fetch would
      // resume from the same damaged bytes and fail again.
      EXPECT_EQ(entries(dir), std::vector<std::string>{});
      fetch();  // from the start
      EXPECT_EQ(server.requests().back().headers.count("range"), 0u);
      EXPECT_EQ(readAll(dest), first);
      continue;
    }
    fetch();
    const Request asked = server.requests().back();
    EXPECT_EQ(asked.headers.at("range"), "bytes=40000-");
    // Also for the changed file the client names the validator it recorded, "v1". The server now
    // has "v2", so it answers with the whole new file, which must replace the 40000 old bytes and
    // not be added to them.
    EXPECT_EQ(asked.headers.at("if-range"), c.validator);
    EXPECT_EQ(readAll(dest), c.changed ? second : first);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"w.bin"});
  }
}

TEST(HubClientTest, RedirectToAnotherOriginCarriesNoToken) {
  LoopbackServer cdn([](const Request&) { return Response{200, "from cdn"}; });
  // Declared before hub, whose handler refers to it, so it outlives that server.
  std::string cdnBase = cdn.base();
  LoopbackServer hub([&](const Request& r) {
    // Both servers are on the loopback address and differ in their port, which is enough to make
    // them two origins.
    if (r.target.find("/resolve/") != std::string::npos) return Response{302, "", {{"Location", cdnBase + "/blob/1"}}};
    return Response{404, ""};
  });
  auto dir = freshDir("redirect");
  clientFor(hub).downloadFile("org/model", "main", "model.safetensors", dir / "m.safetensors");
  EXPECT_EQ(readAll(dir / "m.safetensors"), "from cdn");
  // The count is asserted first, since the next line indexes the list.
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].headers.count("authorization"), 1u);
  ASSERT_EQ(cdn.requests().size(), 1u);
  EXPECT_EQ(cdn.requests()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(cdn.requests()[0].target, "/blob/1");
}

TEST(HubClientTest, SameOriginRedirectKeepsToken) {
  LoopbackServer hub([](const Request& r) {
    // A Location without scheme and host is resolved against the hub's own address, so the origin
    // stays the same.
    if (r.target == "/org/model/resolve/main/a.json") return Response{307, "", {{"Location", "/moved/a.json"}}};
    return Response{200, "moved"};
  });
  auto dir = freshDir("redirect-same");
  clientFor(hub).downloadFile("org/model", "main", "a.json", dir / "a.json");
  ASSERT_EQ(hub.requests().size(), 2u);
  EXPECT_EQ(hub.requests()[1].headers.count("authorization"), 1u);
}

TEST(HubClientTest, RedirectLoopStops) {
  // Each answer leads to another redirect, so the request ends only if the client limits how many
  // it follows.
  LoopbackServer hub([](const Request&) { return Response{302, "", {{"Location", "/again"}}}; });
  try {
    clientFor(hub).listFiles("org/model");
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::tooManyRedirects);
  }
}

TEST(HubClientTest, TokenOnlyOverHttpsOrLoopback) {
  HubClient::Options o;
  o.endpoint = "http://hub.example";
  o.token = kToken;
  HubClient plain(o);
  // Even the client's own endpoint gets no token over plain http, where it would travel readable.
  // The loopback servers of the other tests are the exception.
  EXPECT_FALSE(plain.http().sendsTokenTo("http://hub.example/api/models/x"));
  o.endpoint = "https://hub.example";
  HubClient secure(o);
  EXPECT_TRUE(secure.http().sendsTokenTo("https://hub.example/a"));
  // Over https the whole origin must match: another host is refused, and so is the same host on
  // port 8443 in place of the default 443.
  EXPECT_FALSE(secure.http().sendsTokenTo("https://cdn.example/a"));
  EXPECT_FALSE(secure.http().sendsTokenTo("https://hub.example:8443/a"));
}

TEST(HubClientTest, SnapshotSelectsByPatternIntoFolder) {
  LoopbackServer server(fakeRepo);
  auto dir = freshDir("snapshot");
  std::vector<platform::hub::SnapshotProgress> seen;
  auto folder = clientFor(server).snapshot("org/model", "main", {"*.json", "*.safetensors"}, dir / "org" / "model",
                                           [&](const auto& p) { seen.push_back(p); });
  EXPECT_EQ(folder, dir / "org" / "model");
  // README.md matches neither pattern. This listing gives no object ids, and no version record
  // appears in the folder.
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"config.json", "model.safetensors", "vae", "vae/config.json"}));
  // One report before the first file and one after each of the three files.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.front().filesCompleted, 0);
  EXPECT_EQ(seen.back().filesCompleted, 3);
  EXPECT_EQ(seen.back().filesTotal, 3);
  EXPECT_DOUBLE_EQ(seen.back().fraction, 1.0);

  // Files already present with the listed size are not fetched again.
  size_t before = server.requests().size();
  clientFor(server).snapshot("org/model", "main", {"*.safetensors"}, folder);
  // model.safetensors is present with its 7 bytes, and the listing names no version that could
  // contradict it.
  EXPECT_EQ(server.requests().size(), before + 2);  // two listing pages only
}

TEST(HubClientTest, SnapshotIntoHubCacheLayout) {
  LoopbackServer server(fakeRepo);
  auto cache = freshDir("cache");
  auto folder = clientFor(server).snapshotToCache("org/model", "main", {"config.json", "*.safetensors"}, cache);
  // The folder is named after the commit the revision request returned, while refs/main records
  // which commit the branch name stood for.
  EXPECT_EQ(folder, cache / "models--org--model" / "snapshots" / "abc123");
  EXPECT_EQ(readAll(cache / "models--org--model" / "refs" / "main"), "abc123");
  // The pattern "config.json" has no star and matches the whole path only, so vae/config.json is
  // not selected.
  EXPECT_EQ(entries(folder), (std::vector<std::string>{"config.json", "model.safetensors"}));
}

TEST(HubClientTest, UnsafeRemoteNamesFetchNothing) {
  for (const char* bad : {"../escape.json", "/etc/evil.json", "a/../../b.json"}) {
    // A harmless entry comes first in the listing, to show that it is not fetched before the bad
    // name is noticed.
    LoopbackServer server([bad](const Request& r) {
      // rfind with position 0 tests for a prefix: listing requests start with /api/, file requests
      // do not.
      if (r.target.rfind("/api/", 0) == 0)
        return Response{200,
                        std::string(R"([{"type":"file","path":"ok.json"},{"type":"file","path":")") + bad + "\"}]"};
      return Response{200, "x"};
    });
    auto dir = freshDir("unsafe");
    try {
      clientFor(server).snapshot("org/model", "main", {"*.json"}, dir / "repo");
      ADD_FAILURE() << bad;
    } catch (const HubError& e) {
      EXPECT_EQ(e.kind(), HubError::Kind::invalidPath) << bad;
    }
    // The listing was the only request: all names are checked before the first transfer.
    EXPECT_EQ(server.requests().size(), 1u) << bad;
    // Where "../escape.json" would land, seen from dir / "repo".
    EXPECT_FALSE(fs::exists(dir / "escape.json"));
  }
}

TEST(HubClientTest, ConnectionRefusedIsTransport) {
  int port;
  {
    // The server exists only to be given a port; when the block ends it is gone, and connecting to
    // that port is refused.
    LoopbackServer gone([](const Request&) { return Response{}; });
    port = std::stoi(gone.base().substr(gone.base().rfind(':') + 1));
  }
  HubClient::Options o;
  o.endpoint = "http://127.0.0.1:" + std::to_string(port);
  try {
    HubClient(o).listFiles("org/model");
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::transport);
  }
}

// A repository of one file whose listing announces `listed` (size and, when given, digest) while
// the hub sends `body`.
struct Announced {
  const char* name;
  // What the hub really sends on the first run.
  std::string body;
  std::string listed;  // the listing entry's size and lfs members
  // Whether the file is accepted; if not, the snapshot throws and the folder stays empty.
  bool kept;
};

TEST(HubClientTest, SnapshotKeepsOnlyFilesThatAreWhatTheListingAnnounced) {
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // of "hello"
  // "digest matches" lists 99 as the entry's size but 5 in its lfs part: the latter counts.
  // "jello" has the right length, so only the digest gives it away.
  const Announced cases[] = {
      {"as announced", "hello", R"("size":5)", true},
      {"longer", "hello world", R"("size":5)", false},
      {"shorter", "hell", R"("size":5)", false},
      {"digest matches", "hello", R"("size":99,"lfs":{"oid":"sha256:)" + digest + R"(","size":5})", true},
      {"digest differs", "jello", R"("size":5,"lfs":{"oid":"sha256:)" + digest + R"(","size":5})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    // body is held by reference, so the second run below can be served good contents.
    LoopbackServer server([&](const Request& r) {
      if (r.target.rfind("/api/", 0) == 0)
        return Response{200, R"([{"type":"file","path":"w.safetensors",)" + c.listed + "}]"};
      return Response{200, body};
    });
    auto dir = freshDir("announced");
    if (c.kept) {
      clientFor(server).snapshot("org/model", "main", {"*"}, dir);
      EXPECT_EQ(readAll(dir / "w.safetensors"), "hello");
      continue;
    }
    try {
      clientFor(server).snapshot("org/model", "main", {"*"}, dir);
      ADD_FAILURE() << "accepted";
    } catch (const HubError& e) {
      EXPECT_EQ(e.kind(), HubError::Kind::invalidResponse) << e.what();
    }
    EXPECT_EQ(entries(dir), std::vector<std::string>{});  // neither the file nor a temporary
    // The next run against a good hub fetches the file again instead of keeping a bad one.
    body = "hello";
    clientFor(server).snapshot("org/model", "main", {"*"}, dir);
    EXPECT_EQ(readAll(dir / "w.safetensors"), "hello");
  }
}

// A file already in the folder with the listed size is kept only while it is the version the
// listing names: the one recorded when it was fetched, else its digest, where the listing gives one.
TEST(HubClientTest, APresentFileIsKeptOnlyWhileItIsTheListedVersion) {
  // The entry of a file in large file storage. Its "oid" is the same text for every body, so a new
  // version shows only in the digest.
  const auto lfs = [](const std::string& body) {
    platform::hub::Sha256 hash;
    hash.update(body.data(), body.size());
    const std::string size = std::to_string(body.size());
    return R"("size":)" + size + R"(,"oid":"pointer","lfs":{"oid":"sha256:)" + hash.hexDigest() + R"(","size":)" +
           size + "}";
  };
  // The entry of a file kept in git: an object id and no sha256. The bodies used with it, such as
  // {"a"}, are five bytes long, like the size given here.
  const auto git = [](const std::string& oid) { return R"("size":5,"oid":")" + oid + "\""; };
  struct Run {
    std::string listed;  // the listing entry's members besides type and path
    std::string body;
    size_t fetches;
  };
  const struct {
    const char* name;
    const char* placed;  // in the folder before the first run, not by a download; nullptr: nothing
    // A hand-placed file has no recorded version. With a digest listed, its bytes decide: "hello"
    // stays, "jello" is fetched again. An object id alone cannot be checked against the bytes
    // here, so the file is fetched once and recorded, and the second run keeps it. With neither,
    // the size is enough.
    std::vector<Run> runs;
  } cases[] = {
      {"the same version again", nullptr, {{lfs("hello"), "hello", 1}, {lfs("hello"), "hello", 0}}},
      {"a new version of the same size", nullptr, {{lfs("hello"), "hello", 1}, {lfs("jello"), "jello", 1}}},
      {"a new version of a file kept in git", nullptr, {{git("a1"), "{\"a\"}", 1}, {git("b2"), "{\"b\"}", 1}}},
      {"placed by hand, its digest listed", "hello", {{lfs("hello"), "hello", 0}, {lfs("hello"), "hello", 0}}},
      {"placed by hand, another digest listed", "jello", {{lfs("hello"), "hello", 1}}},
      {"placed by hand, an object id listed", "{\"0\"}", {{git("a1"), "{\"a\"}", 1}, {git("a1"), "{\"a\"}", 0}}},
      {"listed without digest or id", "hello", {{R"("size":5)", "jello", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler reads the current run through this pointer, so it must be set before each
    // snapshot.
    const Run* run = nullptr;
    LoopbackServer server([&](const Request& r) {
      if (r.target.rfind("/api/", 0) == 0)
        return Response{200, R"([{"type":"file","path":"w.bin",)" + run->listed + "}]"};
      return Response{200, run->body};
    });
    const auto dir = freshDir("versions");
    if (c.placed) std::ofstream(dir / "w.bin") << c.placed;
    std::string expected = c.placed ? c.placed : "";
    for (const Run& r : c.runs) {
      run = &r;
      const size_t before = server.requests().size();
      clientFor(server).snapshot("org/model", "main", {"*.bin"}, dir);
      EXPECT_EQ(server.requests().size() - before - 1, r.fetches);  // besides the listing
      // Without a fetch the old contents must remain. In the last case the server would send
      // "jello", and "hello" staying in place shows that nothing was replaced.
      if (r.fetches) expected = r.body;
      EXPECT_EQ(readAll(dir / "w.bin"), expected);
    }
  }
}

TEST(HubClientTest, ListingsWithoutSizesOrPastTheLimitAreRefused) {
  {
    // Both files match the pattern, but b.json has no size, so its length could not be checked
    // after the transfer; the whole snapshot is refused.
    LoopbackServer server([](const Request& r) {
      if (r.target.rfind("/api/", 0) == 0)
        return Response{200, R"([{"type":"file","path":"a.json","size":2},{"type":"file","path":"b.json"}])"};
      return Response{200, "{}"};
    });
    auto dir = freshDir("sizeless");
    try {
      clientFor(server).snapshot("org/model", "main", {"*.json"}, dir);
      ADD_FAILURE();
    } catch (const HubError& e) {
      EXPECT_EQ(e.kind(), HubError::Kind::invalidResponse);
      EXPECT_STREQ(e.what(), "The listing of org/model gives no size for b.json");
    }
    EXPECT_EQ(server.requests().size(), 1u);  // nothing fetched
  }
  // One page past the limit, and pages that add up past it.
  const std::string entry = R"({"type":"file","path":"x","size":1},)";
  // Spaces between brackets are still a valid empty JSON array, so nothing but the size can be the
  // reason for the refusal.
  const std::string huge = "[" + std::string(platform::hub::kListingByteLimit, ' ') + "]";
  // A third of the limit, rounded down, plus two brackets is 22369623 bytes. Two pages stay below
  // the limit of 67108864; the third brings the sum to 67108869.
  const std::string page = "[" + std::string(platform::hub::kListingByteLimit / 3, ' ') + "]";
  for (const std::string* body : {&huge, &page}) {
    LoopbackServer server([&](const Request& r) {
      // Every page links to a further one with a longer target, so the listing has no end of its
      // own and only the limit on the sum stops it.
      return Response{200, *body, {{"Link", "<" + r.target + "&more>; rel=\"next\""}}};
    });
    try {
      clientFor(server).listFiles("org/model");
      ADD_FAILURE();
    } catch (const HubError& e) {
      EXPECT_EQ(e.kind(), HubError::Kind::invalidResponse);
      EXPECT_STREQ(e.what(), "The listing of org/model is larger than 67108864 bytes");
    }
    EXPECT_LE(server.requests().size(), 3u);
  }
}

TEST(HubClientTest, AStopEndsATricklingTransferAndKeepsFinishedFiles) {
  // Atomic, because the server's handler sets it while the client's transfer asks for it.
  std::atomic<bool> stop{false};
  LoopbackServer server([&](const Request& r) {
    if (r.target.rfind("/api/", 0) == 0)
      return Response{200, R"([{"type":"file","path":"a.json","size":2},{"type":"file","path":"b.bin","size":100}])"};
    if (r.target.find("a.json") != std::string::npos) return Response{200, "{}"};
    stop = true;                                                 // asked once the second file is under way
    return Response{200, std::string(100, 'b'), {}, 10, 30000};  // ten bytes, then silence
  });
  auto dir = freshDir("stopped");
  HubClient::Options o;
  o.endpoint = server.base();
  // Asked during a transfer as well: the server goes silent after ten bytes, so waiting for more
  // data must not keep the client from noticing the stop.
  o.shouldAbort = [&] { return stop.load(); };
  try {
    HubClient(o).snapshot("org/model", "main", {"*"}, dir);
    ADD_FAILURE();
  } catch (const HubError& e) {
    EXPECT_EQ(e.kind(), HubError::Kind::aborted) << e.what();
  }
  // a.json was complete before the stop and stays. b.bin came without a validator, so its ten
  // bytes are not kept.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"a.json"});
  // Asked before a transfer starts, it stops before any request.
  const size_t asked = server.requests().size();
  EXPECT_THROW(HubClient(o).listFiles("org/model"), HubError);
  EXPECT_EQ(server.requests().size(), asked);
}

namespace {

// "org/model" with three files the server sends slowly, so that fetches overlap.
Response slowRepo(const Request& r) {
  // The object ids let the client record versions, which is how a second fetch knows that a
  // present file is current.
  if (r.target.rfind("/api/", 0) == 0)
    return {200, R"([{"type":"file","path":"a.bin","size":400,"oid":"1"},)"
                 R"({"type":"file","path":"b.bin","size":400,"oid":"2"},)"
                 R"({"type":"file","path":"c.bin","size":400,"oid":"3"}])"};
  // The target ends in a five-character name, so the fifth character from the end is the file's
  // letter. Each file has bytes of its own, and a mix-up between them would show.
  return {200, std::string(400, r.target[r.target.size() - 5]), {}, -1, 0, 100, 20};  // of a.bin: 'a's
}

// A process of its own that holds the lock file `path` until it is killed; -1 when it could not.
pid_t holdLock(const std::string& path) {
  // The pipe tells the parent when the lock is held: the child writes its byte only after flock
  // succeeded, and the parent's read waits for it.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  // The child makes only direct system calls and leaves by _exit, so it runs none of the test
  // program's exit handlers.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    // pause returns after a handled signal, hence the loop. The system drops the flock when the
    // process dies, which is what the tests rely on when they kill it.
    for (;;) ::pause();
  }
  char byte;
  // If fork failed, the test of holder skips the read, which would have no writer to wait for.
  const bool held = holder > 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::close(ready[1]);
  return held ? holder : -1;
}

// Counts the transfers of files and leaves out listings, whose targets have no /resolve/.
size_t fileRequests(const LoopbackServer& server) {
  size_t count = 0;
  for (const auto& r : server.requests()) count += r.target.find("/resolve/") != std::string::npos;
  return count;
}

}  // namespace

TEST(HubClientTest, TwoFetchesIntoOneFolderTransferEachFileOnce) {
  LoopbackServer server(slowRepo);
  auto dir = freshDir("together");
  std::vector<std::thread> fetches;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i)
    fetches.emplace_back([&] {
      // The check also catches the exception inside the thread; one that left the thread's
      // function would end the whole program.
      EXPECT_NO_THROW(clientFor(server).snapshot("org/model", "main", {"*"}, dir));
      ++done;
    });
  for (auto& fetch : fetches) fetch.join();
  EXPECT_EQ(done, 2);
  // Three in all, not three per client: the fetch that comes second finds the files in place with
  // their recorded versions.
  EXPECT_EQ(fileRequests(server), 3u);
  // The version record stays with the files, while the lock file and partial files are gone.
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".hub-versions", "a.bin", "b.bin", "c.bin"}));
  EXPECT_EQ(readAll(dir / "c.bin"), std::string(400, 'c'));
}

TEST(HubClientTest, AFetchWaitsForTheLocksHolderAndNotForOneThatWasKilled) {
  LoopbackServer server(slowRepo);
  auto dir = freshDir("holder");
  const std::string lockPath = (dir / platform::hub::kDownloadLock).string();
  const pid_t holder = holdLock(lockPath);
  // Checked before the thread starts: returning from the test with a thread not yet joined would
  // end the program.
  ASSERT_GT(holder, 0);

  std::atomic<bool> fetched{false};
  std::thread fetch([&] {
    EXPECT_NO_THROW(clientFor(server).snapshot("org/model", "main", {"*"}, dir));
    fetched = true;
  });
  // Time enough for the fetch to reach the lock. It may have asked for the listing by then, but it
  // must not have requested a file.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fetched);
  EXPECT_EQ(fileRequests(server), 0u);
  // Killed, the holder leaves its lock file behind, and nothing else.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The wait is bounded, so a fetch that never notices the free lock is reported as a failure
  // below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fetched && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // An EXPECT, not an ASSERT, so that the thread is still joined after a failure.
  EXPECT_TRUE(fetched);
  fetch.join();
  EXPECT_EQ(fileRequests(server), 3u);
}

// A fetch that waits for another process's download says so, once, with the folder; with the
// progress lines on it tells how far the other's file is, from the partial file it writes.
TEST(HubClientTest, AWaitForAnotherProcesssDownloadIsSaid) {
  LoopbackServer server(slowRepo);
  auto dir = freshDir("waiting");
  const std::string lockPath = (dir / platform::hub::kDownloadLock).string();
  // The other's file under way: 100 of its 400 bytes.
  std::ofstream(platform::hub::PartialDownload::dataPath(dir / "a.bin"), std::ios::binary) << std::string(100, 'a');
  // The record beside the partial file gives its URL, its full size of 400, no digest, and a
  // validator that this server does not send.
  platform::hub::PartialDownload::write(
      dir / "a.bin", {server.base() + "/org/model/resolve/main/a.bin", 400, std::nullopt, "\"other\""});
  const pid_t holder = holdLock(lockPath);
  ASSERT_GT(holder, 0);

  // The switch is shared by the whole process, so it is turned off again once the output has been
  // taken.
  platform::logging::ProgressLog::channel.enabled.store(true);
  ::testing::internal::CaptureStderr();
  std::thread fetch([&] { EXPECT_NO_THROW(clientFor(server).snapshot("org/model", "main", {"*"}, dir)); });
  // Long enough for the waiting fetch to print its notice and at least one progress line before
  // the lock becomes free.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Joined before the output is taken, so that no line is still being written.
  fetch.join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  platform::logging::ProgressLog::channel.enabled.store(false);
  const std::string waiting = "waiting for another process's download of org/model into " + dir.string() + "\n";
  ASSERT_NE(said.find(waiting), std::string::npos) << said;
  // Searches again from one character past the first find; a second find would mean that the
  // notice repeats while waiting.
  EXPECT_EQ(said.find(waiting, said.find(waiting) + 1), std::string::npos) << "said more than once: " << said;
  EXPECT_NE(said.find("download org/model/a.bin by another process: 100 bytes of 400 bytes (25%)\n"), std::string::npos)
      << said;
  // The server ignores ranges and sends all 400 bytes, so adding them to the 100 bytes already
  // there would give 500.
  EXPECT_EQ(readAll(dir / "a.bin"), std::string(400, 'a'));
}
