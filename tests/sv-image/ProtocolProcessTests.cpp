// The request protocol through the engine process, driven with the test pipeline.
#include "Platform/Image/JpegCodec.h"
#include "Platform/Image/PngCodec.h"
#include "tests/sv-image/EngineProcess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using nlohmann::json;
using svimage::testing::EngineProcess;
namespace fs = std::filesystem;

namespace {

// Fixture that gives each test its own folder and runs the engine as a separate process with the
// test pipeline inside. A test sends request lines, reads events back, and looks at the files in
// the folder and at the log the test pipeline writes. The prompt text steers that pipeline: words
// such as "no-steps", "await-cancel" or "hold:" followed by a path make it behave in the way a
// test needs.
class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A parameterised test's name contains a slash, as in AnswersEachLine/emptyLine, so the folder
    // may be nested and has to be made with create_directories.
    folder = fs::path(::testing::TempDir()) / ("sv-image-protocol-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    log = (folder / "calls.log").string();
  }
  void TearDown() override { fs::remove_all(folder); }

  // An engine with the test pipeline, already past its ready event.
  std::unique_ptr<EngineProcess> start(const std::string& config = R"({"models_dir":"/m","steps":3,"guidance":2.5})",
                                       std::map<std::string, std::string> environment = {}) {
    // The log path is set last and so wins over an entry of the same name from the caller; calls()
    // depends on it.
    environment["SV_TESTBED_LOG"] = log;
    auto engine = std::make_unique<EngineProcess>(SV_IMAGE_TESTBED_PATH, std::vector<std::string>{"--config", config},
                                                  environment);
    // Taking the ready event here means that the next event a test reads belongs to its own
    // requests. The check is an EXPECT because ASSERT macros cannot be used in a function that
    // returns a value.
    const auto ready = engine->readEvent();
    EXPECT_EQ(ready.value("event", ""), "ready") << ready.dump();
    return engine;
  }

  std::string path(const std::string& name) const { return (folder / name).string(); }

  // Reads the log afresh on each call, so a test can look at it while the engine is still running.
  // A log that does not exist reads as empty text.
  std::string calls() const {
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Builds a valid request for a small image. Keys in extra replace the defaults of the same name,
  // so {"width", 1} gives width 1 and leaves height 8.
  static json gen(const std::string& id, const std::string& prompt, const std::string& out,
                  json extra = json::object()) {
    json request = {{"op", "gen"}, {"id", id}, {"prompt", prompt}, {"out", out}, {"width", 16}, {"height", 8}};
    request.update(extra);
    return request;
  }

  fs::path folder;
  std::string log;
};

// One input line and the exact events it must bring. The name becomes part of the test's name, so
// it has to be unique in the list and made of letters, digits or underscores.
struct LineCase {
  const char* name;
  std::string line;
  std::vector<json> events;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RequestLineTest : public ProtocolTest, public ::testing::WithParamInterface<LineCase> {};

// Sending quit after the line makes the engine exit, which ends readRest(). Everything between
// ready and exit is compared, so an extra event fails the test as surely as a missing one.
TEST_P(RequestLineTest, AnswersEachLine) {
  auto engine = start();
  engine->send(GetParam().line);
  engine->send(R"({"op":"quit"})");
  std::vector<json> events;
  for (const auto& line : engine->readRest()) events.push_back(json::parse(line));
  EXPECT_EQ(events, GetParam().events);
  EXPECT_EQ(engine->wait(), 0);
}

const json notObject = {{"event", "error"}, {"code", "bad_request"}, {"message", "not a JSON object"}};
const json unknownOp = {{"event", "error"}, {"code", "bad_request"}, {"message", "unknown op"}};
const json needsPrompt = [] {
  return json{{"event", "error"}, {"code", "bad_request"}, {"message", "needs prompt and an absolute out path"}};
}();

// The event is taken by value, so the shared constants stay as they are. The cases below pass an
// empty id where the request has none or one that is not text: the key is then still present in
// the answer.
json withId(json event, const std::string& id) {
  event["id"] = id;
  return event;
}

// An empty line is passed over silently, but a single space is an error. A cancel with nothing to
// cancel brings no event, even with a trailing carriage return. The escaped spelling would parse
// to the same word, yet it must be answered as an unknown op, so the two spellings have to be told
// apart before the escape is resolved.
INSTANTIATE_TEST_SUITE_P(
    Lines, RequestLineTest,
    ::testing::Values(
        LineCase{"emptyLine", "", {}}, LineCase{"blankLine", " ", {notObject}}, LineCase{"array", "[1,2]", {notObject}},
        LineCase{"bareString", R"("gen")", {notObject}}, LineCase{"notJson", "{op:gen}", {notObject}},
        LineCase{"emptyObject", "{}", {unknownOp}}, LineCase{"opNotText", R"({"op":5})", {unknownOp}},
        LineCase{"otherOp", R"({"op":"transcribe"})", {unknownOp}},
        LineCase{"cancelNotQueued", R"({"op":"cancel"})", {}},
        LineCase{"cancelWithCarriageReturn", "{\"op\":\"cancel\"}\r", {}},
        LineCase{"cancelEscaped", R"({"op":"\u0063ancel"})", {unknownOp}},
        LineCase{"cancelWordElsewhere", R"({"op":"nope","note":"cancel"})", {unknownOp}},
        LineCase{"cancelNotObject", R"(["cancel"])", {notObject}},
        LineCase{
            "genEmptyPrompt", R"({"op":"gen","id":"a","prompt":"","out":"/tmp/x.png"})", {withId(needsPrompt, "a")}},
        LineCase{"genNoOut", R"({"op":"gen","id":"b","prompt":"p"})", {withId(needsPrompt, "b")}},
        LineCase{
            "genRelativeOut", R"({"op":"gen","id":"c","prompt":"p","out":"image.png"})", {withId(needsPrompt, "c")}},
        LineCase{
            "genPromptNotText", R"({"op":"gen","id":"d","prompt":5,"out":"/tmp/x.png"})", {withId(needsPrompt, "d")}},
        LineCase{"genWithoutId", R"({"op":"gen","prompt":"p","out":"x"})", {withId(needsPrompt, "")}},
        LineCase{"genIdNotText", R"({"op":"gen","id":3,"prompt":"p"})", {withId(needsPrompt, "")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, GenerationReportsStepsPreviewsAndDone) {
  auto engine = start();
  const std::string out = path("out.png");
  const std::string preview = path("preview.jpg");
  engine->send(gen("r1", "a red fox", out, {{"steps", 4}, {"preview", preview}, {"seed", 5}}).dump());

  for (int step = 1; step <= 4; ++step) {
    const auto event = engine->readEvent();
    EXPECT_EQ(event["event"], "step");
    EXPECT_EQ(event["id"], "r1");
    EXPECT_EQ(event["step"], step);
    EXPECT_EQ(event["steps"], 4);
    EXPECT_TRUE(event["t"].is_number());
    // The five keys checked above are all there may be.
    EXPECT_EQ(event.size(), 5u);
    // A preview follows each step but the last, which is followed directly by the done event.
    if (step < 4) {
      EXPECT_EQ(engine->readEvent(), (json{{"event", "preview"}, {"id", "r1"}, {"step", step}, {"path", preview}}));
    }
  }
  // The raw line is kept because parsing would lose the order of the keys and the escaping that
  // are checked further down.
  const auto line = engine->readLine();
  ASSERT_TRUE(line);
  const auto done = json::parse(*line);
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["id"], "r1");
  EXPECT_EQ(done["path"], out);
  EXPECT_EQ(done["width"], 16);
  EXPECT_EQ(done["height"], 8);
  EXPECT_GT(done["footprint"].get<uint64_t>(), 0u);
  EXPECT_GE(done["peak"].get<uint64_t>(), done["footprint"].get<uint64_t>());
  EXPECT_EQ(done["ms"]["step_count"], 4);
  // The six entries are the ones listed in order below.
  EXPECT_EQ(done["ms"].size(), 6u);
  EXPECT_TRUE(done["phase_peaks"].contains("before_steps"));
  EXPECT_TRUE(done["phase_peaks"].contains("after_steps"));
  // Keys on the wire are in byte order at every level, and paths have escaped solidi.
  EXPECT_NE(line->find(R"("ms":{"after_steps":)"), std::string::npos) << *line;
  // In byte order the underscore (0x5F) comes before the letter s (0x73), so step_count precedes
  // steps.
  const auto order = {"\"after_steps\"", "\"before_steps\"", "\"step_count\"", "\"steps\"", "\"total\"", "\"write\""};
  size_t previous = 0;
  for (const char* key : order) {
    // The search starts at "ms" because phase_peaks has after_steps and before_steps too. That
    // object sorts after "ms", so the first hit is the one wanted.
    const size_t at = line->find(key, line->find("\"ms\""));
    EXPECT_GT(at, previous) << key;
    previous = at;
  }
  EXPECT_NE(line->find(R"("event":"done","footprint":)"), std::string::npos);
  EXPECT_NE(line->find("\\/out.png"), std::string::npos);

  const auto image = platform::PngCodec::read(out);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 16);
  EXPECT_EQ(image->height, 8);
  // Each preview went to the same path, so one readable JPEG is left there at the end.
  const auto last = platform::JpegCodec::read(preview);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->width, 16);
  // Neither the image nor the preview may leave its temporary neighbour behind.
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  EXPECT_FALSE(fs::exists(preview + ".tmp"));
  engine->send(R"({"op":"quit"})");
  EXPECT_TRUE(engine->readRest().empty());
  EXPECT_EQ(engine->wait(), 0);
}

// Four requests are queued at once, and the log shows what the pipeline was given for each.
// Numbers are converted where they can be, and values of the wrong kind fall back to the default
// without an error.
TEST_F(ProtocolTest, RequestValuesAndDefaultsReachThePipeline) {
  auto engine = start();
  engine->send(gen("a", "plain", path("a.png")).dump());
  // A negative seed wraps to unsigned 64 bits: -1 becomes 2^64 - 1 = 18446744073709551615.
  engine->send(gen("b", "wrapped", path("b.png"), {{"seed", -1}, {"guidance", 4}, {"steps", 1}}).dump());
  // Seed 7.9 is cut to 7 and width 8.0 is taken as 8, but steps given as text are dropped in
  // favour of the configuration's 3.
  engine->send(gen("c", "fraction", path("c.png"), {{"seed", 7.9}, {"steps", "8"}, {"width", 8.0}}).dump());
  // The seed is reduced modulo 2^64: 1e20 - 5 * 2^64 = 7766279631452241920. Steps of 2.5 fall back
  // to 3, and a height given as text falls back to 1024, not to the 8 that gen() would have sent.
  engine->send(gen("d", "huge", path("d.png"), {{"seed", 1e20}, {"steps", 2.5}, {"height", "8"}}).dump());
  engine->closeInput();
  int steps = 0, done = 0, previews = 0;
  for (const auto& line : engine->readRest()) {
    const auto event = json::parse(line);
    steps += event["event"] == "step";
    done += event["event"] == "done";
    previews += event["event"] == "preview";
  }
  // Steps of requests a, b, c and d in turn; just b has a usable value of its own.
  EXPECT_EQ(steps, 3 + 1 + 3 + 3);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(previews, 0);
  EXPECT_EQ(engine->wait(), 0);
  const std::string text = calls();
  EXPECT_NE(text.find("prompt=plain width=16 height=8 steps=3 guidance=2.500000 seed=none previews=0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("prompt=wrapped width=16 height=8 steps=1 guidance=4.000000 seed=18446744073709551615"),
            std::string::npos)
      << text;
  // The space after the seed keeps a longer number that begins with 7 from matching.
  EXPECT_NE(text.find("prompt=fraction width=8 height=8 steps=3 guidance=2.500000 seed=7 "), std::string::npos) << text;
  EXPECT_NE(text.find("prompt=huge width=16 height=1024 steps=3 guidance=2.500000 seed=7766279631452241920 "),
            std::string::npos)
      << text;
}

// A misspelt key is still ignored, as every key not taken is, but named once with the key it stands
// for: the same slip in every request says so once, and the run goes on with the defaults.
TEST_F(ProtocolTest, MisspeltKeysAreNamedOnceAndOtherwiseIgnored) {
  auto engine = start(R"({"models_dir":"/m","transformer_qaunt":"bf16","steps":3})");
  engine->send(gen("a", "one", path("a.png"), {{"stesp", 1}}).dump());
  engine->send(gen("b", "two", path("b.png"), {{"stesp", 1}, {"colour", "red"}}).dump());
  // A load request with an id must bring no warning, as id is a known key.
  engine->send(R"({"op":"load","id":"c"})");
  engine->closeInput();
  int steps = 0;
  for (const auto& line : engine->readRest()) steps += json::parse(line)["event"] == "step";
  // The misspelt key asked for 1 step, so 3 for each request shows that it had no effect.
  EXPECT_EQ(steps, 3 + 3);
  EXPECT_EQ(engine->wait(), 0);
  // The whole of standard error is compared, so a repeated warning or any other output fails.
  // "stesp" is near enough to a known key for a suggestion, while "colour" gets the list of keys
  // instead.
  EXPECT_EQ(engine->errorOutput(),
            "[sv-image] unknown key \"transformer_qaunt\" in the configuration, ignored: did you mean "
            "\"transformer_quant\"?\n"
            "[sv-image] unknown key \"stesp\" in a request, ignored: did you mean \"steps\"?\n"
            "[sv-image] unknown key \"colour\" in a request, ignored: it takes op, id, prompt, out, width, height, "
            "steps, seed, guidance or preview\n");
}

// Without step reports there is no point at which the steps begin or end, so the timings that
// depend on them are left out and before_steps is the single peak. The first event after the
// request is already done.
TEST_F(ProtocolTest, PipelineReportingNoStepsGivesOnlyTotalAndWrite) {
  auto engine = start();
  engine->send(gen("n", "no-steps", path("n.png")).dump());
  const auto done = engine->readEvent();
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["ms"].size(), 2u);
  EXPECT_TRUE(done["ms"].contains("total"));
  EXPECT_TRUE(done["ms"].contains("write"));
  EXPECT_TRUE(done["phase_peaks"].contains("before_steps"));
  EXPECT_EQ(done["phase_peaks"].size(), 1u);
}

// A prompt that makes the test pipeline fail, and the message the error event must carry.
struct FailureCase {
  const char* name;
  std::string prompt;
  std::string out;  // relative to the test folder, or absolute
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public ProtocolTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsFailedWithItsMessage) {
  auto engine = start();
  const auto& param = GetParam();
  // A relative name is placed in the test folder; front() needs the name not to be empty.
  const std::string out = param.out.front() == '/' ? param.out : path(param.out);
  engine->send(gen("f", param.prompt, out).dump());
  engine->send(R"({"op":"quit"})");
  std::vector<json> events;
  for (const auto& line : engine->readRest()) events.push_back(json::parse(line));
  ASSERT_FALSE(events.empty());
  std::string message = param.message;
  // The placeholder is 8 characters long and is filled in here because the cases are built before
  // SetUp has chosen the folder.
  if (const size_t at = message.find("{folder}"); at != std::string::npos) message.replace(at, 8, folder.string());
  // Just the last event is compared in full, since steps may be reported before the failure. The
  // loop below then rules out a done event anywhere.
  EXPECT_EQ(events.back(), (json{{"event", "error"}, {"id", "f"}, {"code", "failed"}, {"message", message}}));
  for (const auto& event : events) EXPECT_NE(event["event"], "done");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(engine->wait(), 0);
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The long message is cut by characters as a reader sees them. Each piece is an e with a combining
// accent, 3 bytes and 2 code points, so the 200 expected pieces are 600 bytes; a limit on bytes or
// code points would cut sooner.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureTest,
    ::testing::Values(FailureCase{"shortTextWhole", "fail:ten chars", "x.png", "ten chars"},
                      FailureCase{"cutToTwoHundredCharacters", "fail-long", "x.png", repeated("e\xCC\x81", 200)},
                      FailureCase{"familyDisplayText", "fail-value", "x.png", R"(failed(reason: "bo\"om", code: 7))"}),
    [](const auto& info) { return std::string(info.param.name); });

// Targets the PNG writer cannot begin: the request fails with the writer's own text before the
// pipeline runs.
struct TargetCase {
  const char* name;
  std::string out;                             // relative to the test folder
  std::function<void(const fs::path&)> setUp;  // given the test folder
  std::string message;                         // {folder}: the test folder
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class DoomedTargetTest : public ProtocolTest, public ::testing::WithParamInterface<TargetCase> {};

// The request also asks for a preview, so that its absence, the lack of step events and a log
// without "generate" together show that the pipeline was not started.
TEST_P(DoomedTargetTest, FailsBeforeThePipelineRunsWithTheWritersText) {
  const auto& param = GetParam();
  // The superuser may write to a folder whatever its mode, so the expected refusal would not come.
  // The name is a C string, hence the std::string on the other side to compare text.
  if (param.name == std::string("readOnlyFolder") && ::geteuid() == 0)
    GTEST_SKIP() << "permissions do not bind the superuser";
  // The obstacle has to be in place before the request is sent, as the target is tried at the
  // start of the request.
  param.setUp(folder);
  auto engine = start();
  const std::string out = path(param.out);
  engine->send(gen("d", "fine", out, {{"preview", path("p.jpg")}}).dump());
  engine->send(R"({"op":"quit"})");
  std::string message = param.message;
  if (const size_t at = message.find("{folder}"); at != std::string::npos) message.replace(at, 8, folder.string());
  std::vector<json> events;
  for (const auto& line : engine->readRest()) events.push_back(json::parse(line));
  // Exactly one event is allowed: the error, with no step before it.
  EXPECT_EQ(events, (std::vector<json>{{{"event", "error"}, {"id", "d"}, {"code", "failed"}, {"message", message}}}));
  EXPECT_EQ(calls().find("generate"), std::string::npos) << calls();
  EXPECT_FALSE(fs::exists(path("p.jpg")));
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  EXPECT_EQ(engine->wait(), 0);
}

// Opening shared by the three messages below; the path and the system's own error text follow it.
// The three escaped bytes are the UTF-8 form of a curly apostrophe.
const std::string kImageFileError = "The operation couldn\xE2\x80\x99t be completed. (sv-image error 1.) ";

INSTANTIATE_TEST_SUITE_P(
    Targets, DoomedTargetTest,
    ::testing::Values(TargetCase{"missingFolder", "no/such/folder/x.png", [](const fs::path&) {},
                                 kImageFileError + "{folder}/no/such/folder/x.png: No such file or directory"},
                      TargetCase{"folderIsAFile", "file/x.png",
                                 [](const fs::path& f) { std::ofstream(f / "file") << "x"; },
                                 kImageFileError + "{folder}/file/x.png: Not a directory"},
                      TargetCase{"readOnlyFolder", "locked/x.png",
                                 [](const fs::path& f) {
                                   fs::create_directories(f / "locked");
                                   // Without the write bit the folder can still be entered and
                                   // listed, but no file can be created in it. It stays empty, so
                                   // TearDown can remove it through its parent.
                                   fs::permissions(f / "locked", fs::perms::owner_read | fs::perms::owner_exec);
                                 },
                                 kImageFileError + "{folder}/locked/x.png: Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// A width of 1 must reach the pipeline unchanged, neither refused nor rounded up by the engine.
TEST_F(ProtocolTest, SmallSizesAreLeftToThePipeline) {
  auto engine = start();
  engine->send(gen("s", "fine", path("s.png"), {{"width", 1}, {"steps", 1}}).dump());
  EXPECT_EQ(engine->readEvent()["event"], "step");
  EXPECT_EQ(engine->readEvent()["event"], "done");
  EXPECT_NE(calls().find("width=1 height=8"), std::string::npos) << calls();
}

TEST_F(ProtocolTest, ReplacingATargetThatIsAFolderFails) {
  auto engine = start();
  const std::string out = path("folder.png");
  // A folder with something in it cannot be replaced by a file. In contrast to the targets above,
  // this one shows itself after the pipeline has run, which is why step events are skipped first.
  fs::create_directories(out + "/inside");
  engine->send(gen("t", "fine", out).dump());
  auto event = engine->readEvent();
  while (event["event"] == "step") event = engine->readEvent();
  EXPECT_EQ(event["code"], "failed");
  // rfind with position 0 tests for a prefix, which leaves the system's wording after the colon
  // open.
  EXPECT_EQ(event["message"].get<std::string>().rfind("could not replace " + out + ": ", 0), 0u) << event.dump();
  // The failed request must leave the existing folder in place.
  EXPECT_TRUE(fs::is_directory(out));
}

TEST_F(ProtocolTest, CancelEndsTheRunningGenerationAtOnce) {
  auto engine = start();
  const std::string out = path("c.png");
  engine->send(gen("c1", "await-cancel", out, {{"steps", 4}}).dump());
  // Waiting for the first step makes sure that the generation is running; a cancel sent while the
  // engine is idle would have no effect on it.
  EXPECT_EQ(engine->readEvent()["step"], 1);
  engine->send(R"({"op":"cancel"})");
  EXPECT_EQ(engine->readEvent(),
            (json{{"event", "error"}, {"id", "c1"}, {"code", "cancelled"}, {"message", "cancelled"}}));
  EXPECT_FALSE(fs::exists(out));
  // The engine stays usable and the next generation starts with a clear flag.
  engine->send(gen("c2", "fine", out, {{"steps", 2}}).dump());
  EXPECT_EQ(engine->readEvent()["step"], 1);
  EXPECT_EQ(engine->readEvent()["step"], 2);
  EXPECT_EQ(engine->readEvent()["event"], "done");
  // The log shows that the pipeline itself stopped at step 2 of 4, and not merely that the engine
  // reported a cancellation.
  EXPECT_NE(calls().find("cancelled at step 2"), std::string::npos);
}

// The process is created directly because start() waits for ready, and the first cancel has to be
// sent before that event is read.
TEST_F(ProtocolTest, CancelWhileIdleOrBeforeReadyLeavesTheNextGenerationAlone) {
  std::map<std::string, std::string> environment = {{"SV_TESTBED_LOG", log}};
  EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m"})"}, environment);
  engine.send(R"({"op":"cancel"})");
  EXPECT_EQ(engine.readEvent()["event"], "ready");
  engine.send(R"({"op":"cancel"})");
  engine.send(gen("g", "fine", path("g.png"), {{"steps", 2}}).dump());
  engine.closeInput();
  const auto lines = engine.readRest();
  // Two steps and done: neither cancel brings an event of its own or stops the request that
  // follows.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[2])["event"], "done");
  EXPECT_EQ(engine.wait(), 0);
}

// On the wire the prompt holds the word between escaped quotes, so a plain search of the line for
// "cancel" must not be enough to cancel anything.
TEST_F(ProtocolTest, PromptMentioningCancelIsAnOrdinaryRequest) {
  auto engine = start();
  engine->send(gen("q", "\"cancel\"", path("q.png"), {{"steps", 1}}).dump());
  EXPECT_EQ(engine->readEvent()["event"], "step");
  EXPECT_EQ(engine->readEvent()["event"], "done");
}

TEST_F(ProtocolTest, QuitDuringGenerationWaitsForItsEnd) {
  auto engine = start();
  const std::string release = path("release");
  // The pipeline pauses after step 1 until the release file exists, which lets the test send more
  // lines in the middle of a generation without relying on timing.
  engine->send(gen("h", "hold:" + release, path("h.png"), {{"steps", 2}}).dump());
  EXPECT_EQ(engine->readEvent()["step"], 1);
  engine->send(R"({"op":"quit"})");
  // This request comes after quit, so it must bring no event and write no image, though it is sent
  // while the engine is still busy.
  engine->send(gen("never", "fine", path("never.png")).dump());
  // The temporary stream creates the file and closes it at the end of the statement, which lets
  // the held generation go on.
  std::ofstream(release) << "go";
  EXPECT_EQ(engine->readEvent()["step"], 2);
  EXPECT_EQ(engine->readEvent()["event"], "done");
  EXPECT_TRUE(engine->readRest().empty());
  EXPECT_EQ(engine->wait(), 0);
  EXPECT_FALSE(fs::exists(path("never.png")));
}

// End of input differs from quit: the requests already sent are still carried out, in order,
// before the engine exits with 0.
TEST_F(ProtocolTest, EndOfInputRunsTheQueuedRequestsThenExits) {
  auto engine = start();
  const std::string release = path("release");
  engine->send(gen("h", "hold:" + release, path("h.png"), {{"steps", 2}}).dump());
  EXPECT_EQ(engine->readEvent()["step"], 1);
  engine->send(gen("next", "fine", path("next.png"), {{"steps", 1}}).dump());
  // The bad line is sent while the first request is held, but its error must wait for its turn
  // behind both generations.
  engine->send("[]");
  engine->closeInput();
  std::ofstream(release) << "go";
  std::vector<std::string> kinds;
  for (const auto& line : engine->readRest()) {
    const auto event = json::parse(line);
    // The error for a line that is not an object has no id, so value() supplies an empty one and
    // the entry reads "error:".
    kinds.push_back(event["event"].get<std::string>() + ":" + event.value("id", ""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"step:h", "done:h", "step:next", "done:next", "error:"}));
  EXPECT_EQ(engine->wait(), 0);
}

TEST_F(ProtocolTest, LoadReportsLoadedOrLoadFailed) {
  {
    auto engine = start();
    engine->send(R"({"op":"load"})");
    const auto loaded = engine->readEvent();
    EXPECT_EQ(loaded["event"], "loaded");
    EXPECT_TRUE(loaded["ms"].is_number());
    EXPECT_GT(loaded["footprint"].get<uint64_t>(), 0u);
    EXPECT_TRUE(loaded["peak"].is_number_unsigned());
    // The four keys are event, ms, footprint and peak: a load without an id gets none in its
    // answer, unlike a refused gen.
    EXPECT_EQ(loaded.size(), 4u);
  }
  {
    // The load is made to fail with a text of 250 characters, of which the event must carry the
    // first 200.
    auto engine = start(R"({"models_dir":"/m"})", {{"SV_TESTBED_LOAD_FAIL", repeated("x", 250)}});
    engine->send(R"({"op":"load"})");
    EXPECT_EQ(engine->readEvent(),
              (json{{"event", "error"}, {"code", "load_failed"}, {"message", repeated("x", 200)}}));
    // The engine stays as it was.
    engine->send(gen("after", "fine", path("after.png"), {{"steps", 1}}).dump());
    EXPECT_EQ(engine->readEvent()["event"], "step");
    EXPECT_EQ(engine->readEvent()["event"], "done");
  }
}

// A failing request comes first and must not clear anything. The configuration sets 1 step, so the
// good request gives one step event and then done.
TEST_F(ProtocolTest, FreeBetweenFreesBeforeDoneAndOnlyAfterSuccess) {
  auto engine = start(R"({"models_dir":"/m","family":"ernie-image-turbo","free_between":true,"steps":1})");
  engine->send(gen("bad", "fail:x", path("bad.png")).dump());
  EXPECT_EQ(engine->readEvent()["code"], "failed");
  EXPECT_EQ(calls().find("clearAll"), std::string::npos);
  engine->send(gen("ok", "fine", path("ok.png")).dump());
  EXPECT_EQ(engine->readEvent()["event"], "step");
  EXPECT_EQ(engine->readEvent()["event"], "done");
  // The log is read as soon as done arrives, with the engine still running, so the clearing must
  // have been logged by then.
  EXPECT_NE(calls().find("clearAll"), std::string::npos);
}

TEST_F(ProtocolTest, LibraryOutputOnStandardOutputLandsOnStandardError) {
  auto engine = start();
  engine->send(gen("n", "noisy", path("n.png"), {{"steps", 1}}).dump());
  engine->closeInput();
  const auto lines = engine->readRest();
  // Standard output holds just the step and done events, although the pipeline writes noise during
  // the run.
  ASSERT_EQ(lines.size(), 2u);
  // With exceptions turned off, a line that is not JSON gives a discarded value, so it fails the
  // check with the line shown instead of throwing.
  for (const auto& line : lines) EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
  EXPECT_EQ(engine->wait(), 0);
  const std::string errors = engine->errorOutput();
  EXPECT_NE(errors.find("printf noise"), std::string::npos);
  EXPECT_NE(errors.find("iostream noise"), std::string::npos);
  // Output written straight to the descriptor bypasses the C and C++ streams, so diverting those
  // two alone would not pass this check.
  EXPECT_NE(errors.find("raw descriptor noise"), std::string::npos);
}

TEST_F(ProtocolTest, PreviewPathMayEqualTheOutputPath) {
  auto engine = start();
  const std::string out = path("same.png");
  engine->send(gen("s", "fine", out, {{"steps", 3}, {"preview", out}}).dump());
  engine->closeInput();
  const auto lines = engine->readRest();
  EXPECT_EQ(json::parse(lines.back())["event"], "done");
  // Previews are JPEG data, so a readable PNG shows that the final image replaced the last preview
  // at the shared path.
  EXPECT_TRUE(platform::PngCodec::read(out));
}

TEST_F(ProtocolTest, UnwritablePreviewIsNotReported) {
  auto engine = start();
  // The folder does not exist, so no preview can be written. The request still succeeds, and the
  // events are the two steps and done with nothing between them.
  const std::string preview = path("missing/folder/p.jpg");
  engine->send(gen("p", "fine", path("p.png"), {{"steps", 2}, {"preview", preview}}).dump());
  EXPECT_EQ(engine->readEvent()["event"], "step");
  EXPECT_EQ(engine->readEvent()["event"], "step");
  EXPECT_EQ(engine->readEvent()["event"], "done");
}

}  // namespace
