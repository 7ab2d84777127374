// The engine driven as a careless or hostile parent would drive it: odd targets and inputs,
// addresses for paths, named pipes, damaged headers, names at the length limit. Every request
// ends with its one event (or, for an undecodable line, none), leaves nothing beside its target
// and keeps what was there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Platform/Logging/UnreadChannel.h"
#include "tests/Platform/System/ProcessProbe.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/sv-audio/ChildProcess.h"
#include "tests/sv-audio/TestModels.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

using nlohmann::json;
using testprocess::Child;
namespace fs = std::filesystem;

namespace {

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A listener on 127.0.0.1 that never accepts: a connection attempt shows as a pending one.
class Listener {
 public:
  Listener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(socket_); }
  int port() const { return port_; }
  bool contacted() const {
    pollfd p{socket_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// What a case finds at its target before the request.
enum class Before { oldFile, device, nothing };

struct Folder {
  fixtures::TempDir dir;
  Listener listener;
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(listener.port()) + "/x.wav";
  }
};

struct HostileCase {
  const char* name;
  const char* target;  // in the case's folder; "" for none
  Before before;
  std::function<json(const Folder&)> request;  // its id is "h"
  std::vector<std::string> events;             // the lines the request answers with
  std::set<std::string> written = {};          // files it adds to the folder
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const std::string kFailed = R"({"code":"failed","event":"error","id":"h"})";
const std::string kNoAudio = R"({"code":"no_audio","event":"error","id":"h"})";

json join(const Folder& f, const std::string& out, json parts) {
  return {{"op", "join"}, {"id", "h"}, {"out", f.dir / out}, {"parts", std::move(parts)}};
}
json joinOf(const Folder& f, const std::string& part) { return join(f, "out.m4a", {{{"path", part}}}); }

class HostileCallerTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCallerTest, AnswersOnceAndLeavesTheFolderAsItWas) {
  const auto& c = GetParam();
  Folder f;
  fixtures::writeWav16(f.dir / "a.wav", {fixtures::sine(0.5, 16000, 300, 0.3f)}, 16000);
  fixtures::writeWav16(f.dir / "one-hertz.wav", {std::vector<float>(16000, 0.2f)}, 1);
  ASSERT_EQ(::mkfifo((f.dir / "pipe.wav").c_str(), 0600), 0);
  testmodels::writeHearingScript(f.dir.path() / "models" / "stt", R"({"texts":["heard"]})");
  testmodels::writeSpeakingScript(f.dir.path() / "models" / "tts", R"({"cps":[10]})");
  const fs::path target = f.dir.path() / c.target;
  switch (c.before) {
    case Before::oldFile:
      std::ofstream(target) << "old";
      break;
    case Before::device:
      if (::mknod(target.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
      break;
    case Before::nothing:
      break;
  }
  const auto before = entries(f.dir.path());
  const std::string config = json({{"stt", {{{"family", "whisper"}, {"dir", f.dir / "models/stt"}}}},
                                   {"tts", {{{"family", "qwen3-tts"}, {"dir", f.dir / "models/tts"}}}}})
                                 .dump();

  const auto started = std::chrono::steady_clock::now();
  // The warm after the request shows that the engine goes on serving.
  const auto o = testprocess::run(SV_AUDIO_TESTHOST_EXE, {"--config", config},
                                  {c.request(f).dump(), R"({"op":"warm","id":"next"})", R"({"op":"quit"})"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(o.status, 0);
  std::vector<std::string> expected = {R"({"event":"ready","version":"sv-audio 1"})"};
  expected.insert(expected.end(), c.events.begin(), c.events.end());
  expected.push_back(R"({"event":"done","id":"next","models":1})");
  if (c.events.size() == 1 && c.events[0].find(R"("event":"done")") != std::string::npos) {
    ASSERT_EQ(o.lines.size(), expected.size());
    EXPECT_EQ(json::parse(o.lines[1])["event"], "done") << o.lines[1];
  } else {
    EXPECT_EQ(o.lines, expected);
  }
  EXPECT_FALSE(f.listener.contacted()) << "the engine connected to an address given as a path";

  std::set<std::string> after = before;
  after.insert(c.written.begin(), c.written.end());
  EXPECT_EQ(entries(f.dir.path()), after);
  switch (c.before) {
    case Before::oldFile:
      EXPECT_EQ(contents(target), "old");
      break;
    case Before::device:
      EXPECT_EQ(fs::status(target).type(), fs::file_type::character);
      break;
    case Before::nothing:
      break;
  }
}

const std::string longName = std::string(240, 'l') + ".m4a";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCallerTest,
    ::testing::Values(
        HostileCase{"joinIntoADevice",
                    "out.m4a",
                    Before::device,
                    [](const Folder& f) { return joinOf(f, f.dir / "a.wav"); },
                    {kFailed}},
        HostileCase{"speakIntoADevice",
                    "out.wav",
                    Before::device,
                    [](const Folder& f) {
                      return json{{"op", "speak"}, {"id", "h"}, {"text", "Hello there."}, {"out", f.dir / "out.wav"}};
                    },
                    {kFailed}},
        HostileCase{"partAtAnHttpAddress",
                    "out.m4a",
                    Before::oldFile,
                    [](const Folder& f) { return joinOf(f, f.url("http")); },
                    {kFailed}},
        HostileCase{"partAtATcpAddress",
                    "out.m4a",
                    Before::oldFile,
                    [](const Folder& f) { return joinOf(f, f.url("tcp")); },
                    {kFailed}},
        HostileCase{"inputAtAnHttpAddress",
                    "",
                    Before::nothing,
                    [](const Folder& f) {
                      return json{{"op", "transcribe"}, {"id", "h"}, {"in", f.url("http")}};
                    },
                    {kFailed}},
        HostileCase{"partIsANamedPipe",
                    "out.m4a",
                    Before::oldFile,
                    [](const Folder& f) { return joinOf(f, f.dir / "pipe.wav"); },
                    {kFailed}},
        HostileCase{"inputIsANamedPipe",
                    "",
                    Before::nothing,
                    [](const Folder& f) {
                      return json{{"op", "transcribe"}, {"id", "h"}, {"in", f.dir / "pipe.wav"}};
                    },
                    {kFailed}},
        HostileCase{"partClaimsOneHertz",
                    "out.m4a",
                    Before::oldFile,
                    [](const Folder& f) { return joinOf(f, f.dir / "one-hertz.wav"); },
                    {kFailed}},
        HostileCase{"inputClaimsOneHertz",
                    "",
                    Before::nothing,
                    [](const Folder& f) {
                      return json{{"op", "transcribe"}, {"id", "h"}, {"in", f.dir / "one-hertz.wav"}};
                    },
                    {kFailed}},
        HostileCase{"outHoldsANul",
                    "out.m4a",
                    Before::nothing,
                    [](const Folder& f) {
                      return join(f, "out.m4a" + std::string(1, '\0') + "rest", {{{"path", f.dir / "a.wav"}}});
                    },
                    {kNoAudio}},
        HostileCase{
            "outIsRelative",
            "",
            Before::nothing,
            [](const Folder& f) {
              return json{{"op", "join"}, {"id", "h"}, {"out", "out.m4a"}, {"parts", {{{"path", f.dir / "a.wav"}}}}};
            },
            {kNoAudio}},
        HostileCase{"outIsAPlaylist",
                    "out.m3u8",
                    Before::oldFile,
                    [](const Folder& f) {
                      return join(f, "out.m3u8", {{{"path", f.dir / "a.wav"}}});
                    },
                    {kFailed}},
        // Containers that cannot hold AAC, and an extension that names none: refused, not given an
        // MPEG-4 file under the wrong name.
        HostileCase{"outIsAnMp3",
                    "out.mp3",
                    Before::oldFile,
                    [](const Folder& f) {
                      return join(f, "out.mp3", {{{"path", f.dir / "a.wav"}}});
                    },
                    {kFailed}},
        HostileCase{"outIsAWav",
                    "out.wav",
                    Before::oldFile,
                    [](const Folder& f) {
                      return join(f, "out.wav", {{{"path", f.dir / "a.wav"}}});
                    },
                    {kFailed}},
        HostileCase{"outIsText",
                    "out.txt",
                    Before::oldFile,
                    [](const Folder& f) {
                      return join(f, "out.txt", {{{"path", f.dir / "a.wav"}}});
                    },
                    {kFailed}},
        HostileCase{"partsWithoutAudio",
                    "out.m4a",
                    Before::oldFile,
                    [](const Folder& f) {
                      return join(f, "out.m4a", {json::object(), {{"pause", 0}}});
                    },
                    {kNoAudio}},
        HostileCase{"keyOfTheWrongType",
                    "out.m4a",
                    Before::oldFile,
                    [](const Folder& f) {
                      json request = joinOf(f, f.dir / "a.wav");
                      request["id"] = 5;  // the line cannot be decoded: no event, as for any such line
                      return request;
                    },
                    {}},
        HostileCase{"longestFileName",
                    "",
                    Before::nothing,
                    [](const Folder& f) {
                      return join(f, longName, {{{"path", f.dir / "a.wav"}}});
                    },
                    {R"({"event":"done"})"},
                    {longName}}),
    [](const auto& info) { return std::string(info.param.name); });

// Waits until a temporary of the join shows in the folder.
bool temporaryAppears(const fs::path& folder) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().find(".partial-") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A figure of a process's memory in bytes, as /proc/<pid>/status gives it ("VmHWM:", the peak
// resident memory; "VmSize:", its address space; "VmPeak:", the most address space it had).
int64_t memoryFigure(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size())) * 1024;
  return 0;
}

json longJoin(const fixtures::TempDir& dir, int pauses) {
  json parts = json::array();
  for (int i = 0; i < pauses; ++i) parts.push_back({{"pause", 10}});
  return {{"op", "join"}, {"id", "long"}, {"out", dir / "out.m4a"}, {"parts", parts}};
}

TEST(HostileCaller, EndOfInputAndSignalsDuringAJoinLeaveNoTemporary) {
  for (const int signal : {0, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    fixtures::TempDir dir;
    std::ofstream(dir / "out.m4a") << "old";
    Child child(SV_AUDIO_EXE, {"--config", R"({"stt":[],"tts":[]})"});
    ASSERT_TRUE(child.readLine());
    child.send(longJoin(dir, 200).dump());
    ASSERT_TRUE(temporaryAppears(dir.path()));
    if (signal == 0)
      child.closeInput();
    else
      ::kill(child.pid(), signal);
    EXPECT_EQ(child.wait(), signal == 0 ? 0 : 128 + signal);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.m4a"});
    EXPECT_EQ(contents(dir / "out.m4a"), "old");
  }
}

// What a killed engine left beside an output (an engine killed as PID 1 of a container names its
// temporaries with a number that always runs) goes with the next write into that folder.
TEST(HostileCaller, ATemporaryAKilledEngineLeftIsRemovedByTheNextWrite) {
  fixtures::TempDir dir;
  std::ofstream(dir / ".out.partial-1-0.m4a") << "left by a killed engine";
  Child child(SV_AUDIO_EXE, {"--config", R"({"stt":[],"tts":[]})"});
  ASSERT_TRUE(child.readLine());
  child.send(json{{"op", "join"}, {"id", "j"}, {"out", dir / "out.m4a"}, {"parts", {{{"pause", 0.1}}}}}.dump());
  const auto done = child.readLine();
  ASSERT_TRUE(done);
  EXPECT_EQ(json::parse(*done)["event"], "done") << *done;
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.m4a"});
  child.send(R"({"op":"quit"})");
  EXPECT_EQ(child.wait(), 0);
}

// A parent that closed standard error: the engine's own files never take descriptor 2, where the
// libraries' warnings would be written into them.
TEST(HostileCaller, AClosedStandardErrorIsNotTakenByAnOutputFile) {
  fixtures::TempDir dir;
  Child child(SV_AUDIO_EXE, {"--config", R"({"stt":[],"tts":[]})"}, {}, {2});
  ASSERT_TRUE(child.readLine());
  child.send(longJoin(dir, 200).dump());
  ASSERT_TRUE(temporaryAppears(dir.path()));
  std::error_code unreadable;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/fd/2", unreadable), "/dev/null");
  const auto done = child.readLine();
  ASSERT_TRUE(done);
  EXPECT_EQ(json::parse(*done)["event"], "done") << *done;
  child.send(R"({"op":"quit"})");
  EXPECT_EQ(child.wait(), 0);
}

// Standard error a terminal whose output is stopped (Ctrl-S where the parent was started) and that
// nobody reads: the engine's lines about a refused configuration or a failed request are dropped,
// and the events go out all the same.
TEST(HostileCaller, AStoppedTerminalAsStandardErrorHoldsNoEventUp) {
  testlogging::UnreadChannel terminal(testlogging::ChannelKind::terminal);
  terminal.stop();
  {
    Child refused(SV_AUDIO_EXE, {"--config", R"({"tts":[]})"}, {}, {}, {}, terminal.writer);
    const auto event = refused.readLine(20);
    ASSERT_TRUE(event);
    EXPECT_EQ(json::parse(*event)["code"], "bad_config") << *event;
    EXPECT_EQ(refused.wait(), 2);
  }
  Child child(SV_AUDIO_EXE, {"--config", R"({"stt":[],"tts":[]})"}, {}, {}, {}, terminal.writer);
  ASSERT_TRUE(child.readLine(20));
  for (const char* id : {"first", "second"}) {
    child.send(json{{"op", "speak"}, {"id", id}, {"text", "Hello."}, {"out", "/tmp/never.wav"}}.dump());
    const auto event = child.readLine(20);
    ASSERT_TRUE(event) << id;
    EXPECT_EQ(json::parse(*event)["event"], "error") << *event;
  }
  child.send(R"({"op":"quit"})");
  EXPECT_EQ(child.wait(), 0);
}

// Under an address-space cap a speech request cannot get its memory: it fails, and the next one
// that fits under a cap with room enough is spoken. The C library's allocator keeps its own
// settings (an arena per thread, each 64 MiB of address space), as users run it. What a speech
// takes beyond the engine at rest depends on the processor (its cores, the kernel level), so an
// engine without a cap measures it first: the failing requests get a fraction of it, the one that
// must fit half as much again.
TEST(HostileCaller, ARequestShortOfMemoryFailsAndTheNextOneThatFitsRuns) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes map their shadow memory and end the process when their own "
                  "allocator meets an address-space limit";
#endif
  fixtures::TempDir dir;
  qwen3tts::demo::DemoBundleOptions options;
  options.voiceSeconds = 0.25;
  qwen3tts::demo::writeDemoBundle(dir.path() / "tts", options);
  const std::string config = json({{"stt", json::array()}, {"tts", {{{"family", "qwen3-tts"}, {"dir", dir / "tts"}}}}})
                                 .dump();
  const auto speak = [&](const std::string& id) {
    return json{{"op", "speak"}, {"id", id}, {"text", "Hi there."}, {"out", dir / (id + ".wav")}}.dump();
  };
  ::unsetenv("MALLOC_ARENA_MAX");
  unsigned long long need = 0;
  {
    Child child(SV_AUDIO_EXE, {"--config", config});
    ASSERT_TRUE(child.readLine());
    const int64_t rest = memoryFigure(child.pid(), "VmSize:");
    child.send(speak("measured"));
    const auto done = child.readLine(120);
    ASSERT_TRUE(done);
    ASSERT_EQ(json::parse(*done)["event"], "done") << *done;
    need = static_cast<unsigned long long>(memoryFigure(child.pid(), "VmPeak:") - rest);
    child.send(R"({"op":"quit"})");
    EXPECT_EQ(child.wait(), 0);
  }
  ASSERT_GT(need, 64ull << 20);
  for (const unsigned long long room : {16ull << 20, need / 4, need / 2}) {
    SCOPED_TRACE(testing::Message() << (room >> 20) << " MiB of the " << (need >> 20) << " MiB one speech takes");
    Child child(SV_AUDIO_EXE, {"--config", config});
    ASSERT_TRUE(child.readLine());
    ASSERT_TRUE(testprocess::capAddressSpace(child.pid(), room));
    child.send(speak("short"));
    EXPECT_EQ(child.readLine(120), R"({"code":"failed","event":"error","id":"short"})");
    ASSERT_TRUE(testprocess::capAddressSpace(child.pid(), need + need / 2));
    child.send(speak("after"));
    const auto done = child.readLine(120);
    ASSERT_TRUE(done);
    EXPECT_EQ(json::parse(*done)["event"], "done") << *done;
    child.send(R"({"op":"quit"})");
    EXPECT_EQ(child.wait(), 0);
  }
}

// A weight file of a loaded model cut short in place (what cp over a hard-linked model file does
// first): the next request that reads the model fails, naming the file, instead of the engine
// dying of SIGBUS; with the file whole again the model is loaded anew and the request is served.
// A network that holds its weights in a copy of its own (cast to the type it computes in, which
// depends on the processor) no longer reads its file, and goes on being served.
TEST(HostileCaller, AWeightFileCutShortUnderALoadedModelFailsOneRequest) {
  fixtures::TempDir dir;
  qwen3tts::demo::DemoBundleOptions options;
  options.voiceSeconds = 0.25;
  qwen3tts::demo::writeDemoBundle(dir.path() / "tts", options);
  testwhisper::writeConvertedModel(dir.path() / "whisper");
  fixtures::writeWav16(dir / "tone.wav", {fixtures::sine(1.0, 16000)}, 16000);
  const std::string config = json({{"stt", {{{"family", "whisper"}, {"dir", dir / "whisper"}}}},
                                   {"tts", {{{"family", "qwen3-tts"}, {"dir", dir / "tts"}}}}})
                                 .dump();
  const json speak = {{"op", "speak"}, {"text", "Hi there."}, {"voice", "woman-1"}, {"out", dir / "s.wav"}};
  const json transcribe = {{"op", "transcribe"}, {"in", dir / "tone.wav"}};
  struct Road {
    const char* file;
    json request;
  };
  const std::vector<Road> roads = {
      {"tts/talker/model.safetensors", speak},
      {"tts/tokenizer/model.safetensors", speak},
      {"whisper/MelSpectrogram.mlmodelc/weights.safetensors", transcribe},
      {"whisper/AudioEncoder.mlmodelc/weights.safetensors", transcribe},
      {"whisper/TextDecoder.mlmodelc/weights.safetensors", transcribe},
  };
  const fs::path log = dir.path() / "stderr";
  Child child(SV_AUDIO_EXE, {"--config", config}, {}, {}, log);
  ASSERT_TRUE(child.readLine());
  for (const Road& road : roads) {
    SCOPED_TRACE(road.file);
    const fs::path file = dir.path() / road.file;
    ASSERT_TRUE(fs::exists(file));
    const auto ask = [&](const std::string& id) {
      json request = road.request;
      request["id"] = id;
      child.send(request.dump());
      const auto event = child.readLine(120);
      return event ? json::parse(*event) : json();
    };
    EXPECT_EQ(ask("before").value("event", ""), "done");
    const bool read = testprocess::mapsFile(child.pid(), file.string());
    const std::string whole = contents(file);
    const size_t logged = contents(log).size();
    fs::resize_file(file, whole.size() / 2);
    if (read) {
      EXPECT_EQ(ask("cut"), json({{"event", "error"}, {"id", "cut"}, {"code", "failed"}}));
      EXPECT_NE(contents(log).find(file.string(), logged), std::string::npos) << contents(log).substr(logged);
    } else {
      EXPECT_EQ(ask("cut").value("event", ""), "done");
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
    EXPECT_EQ(ask("after").value("event", ""), "done");
  }
  child.send(R"({"op":"quit"})");
  EXPECT_EQ(child.wait(), 0);
}

TEST(HostileCaller, AJoinIsEncodedAsItGrows) {
  fixtures::TempDir dir;
  Child child(SV_AUDIO_EXE, {"--config", R"({"stt":[],"tts":[]})"});
  ASSERT_TRUE(child.readLine());
  const int64_t before = memoryFigure(child.pid(), "VmHWM:");
  // Five minutes of pauses: 28.8 MB of samples if the output were held whole.
  child.send(longJoin(dir, 30).dump());
  const auto done = child.readLine();
  ASSERT_TRUE(done);
  EXPECT_EQ(json::parse(*done)["sec"], 300.0);
  EXPECT_LT(memoryFigure(child.pid(), "VmHWM:") - before, 16 << 20);
  child.send(R"({"op":"quit"})");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
