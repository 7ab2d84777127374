// The engine driven as a careless or hostile parent would drive it: odd targets, absurd sizes,
// early cancels. Every case ends with one event, leaves nothing beside its target and keeps what
// was there.
#include "tests/sv-image/EngineProcess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

using nlohmann::json;
using svimage::testing::EngineProcess;
using svimage::testing::requestEvents;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a comparison with "old" fails for a lost
// file as well as for a changed one.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only the names directly in the folder are taken, not those in folders below. The set makes the
// comparison independent of directory order.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// What a case finds in its folder before the request: an old image, a device node, a folder.
enum class Before { oldImage, device, folder, nothing };

// `extra` is a function because the cases are set up before any test runs, while the folder it
// writes into is named only in SetUp.
struct HostileCase {
  const char* name;
  Before before;                                         // at "out.png" in the case's folder
  std::function<json(const std::string& folder)> extra;  // keys over a plain 2-step gen to out.png
  json last;                                             // keys the last event must have (besides "id" and "message")
  std::string message;                 // the expected message, if any; "{out}" stands for the out path
  std::set<std::string> written = {};  // files the request adds to the folder
};

// gtest finds this by its name and the argument's type and prints the case's name in its output,
// in place of the bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileCallerTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    // The counter is static because each case runs in a new fixture object; together with the
    // process id it gives each case its own folder.
    folder = fs::path(::testing::TempDir()) /
             ("sv-image-hostile-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  static inline int counter = 0;
};

TEST_P(HostileCallerTest, EndsWithOneEventAndLeavesTheFolderAsItWas) {
  const auto& c = GetParam();
  const fs::path out = folder / "out.png";
  switch (c.before) {
    case Before::oldImage:
      std::ofstream(out) << "old";
      break;
    case Before::device:
      // Making a device node usually needs privileges, so a refusal skips the case and does not
      // fail it. The skip leaves the test body, and TearDown still removes the folder.
      if (::mknod(out.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
      break;
    case Before::folder:
      fs::create_directory(out);
      break;
    case Before::nothing:
      break;
  }
  // Taken after the case has put its own entry in place and before the engine starts, so out.png
  // counts as something that has to survive.
  const auto before = entries(folder);

  EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m"})"});
  ASSERT_EQ(engine.readEvent()["event"], "ready");
  json request = {{"op", "gen"}, {"id", "h"},   {"prompt", "fine"}, {"out", out.string()},
                  {"width", 16}, {"height", 8}, {"steps", 2}};
  // The case's keys replace the plain ones, so a case can move "out" elsewhere and leave out.png
  // as a bystander.
  request.update(c.extra(folder.string()));
  engine.send(request.dump());
  // The quit follows at once, so the output comes to an end and readRest returns. It must not cut
  // off the request queued before it.
  engine.send(R"({"op":"quit"})");
  std::vector<json> events;
  for (const auto& line : engine.readRest()) events.push_back(json::parse(line));
  EXPECT_EQ(engine.wait(), 0);

  ASSERT_FALSE(events.empty());
  json last = events.back();
  // Only the final event may be something other than a step. The addresses tell it apart, which
  // works on the elements of `events` themselves and not on the copy in `last`.
  for (const auto& event : events) EXPECT_TRUE(event["event"] == "step" || &event == &events.back()) << event;
  EXPECT_EQ(last["id"], "h");
  std::string message = c.message;
  // The 5 characters of "{out}" give way to the real path, which is not known when the cases are
  // written down.
  if (const size_t at = message.find("{out}"); at != std::string::npos) message.replace(at, 5, out.string());
  // An empty message in the case means that the text is not checked, for errors whose wording is
  // left open.
  if (!message.empty()) {
    EXPECT_EQ(last.value("message", ""), message);
  }
  last.erase("id");
  last.erase("message");
  // Only the keys named in the case are compared, so the event may carry others. A key the event
  // lacks reads as null here and fails the comparison.
  for (const auto& [key, value] : c.last.items()) EXPECT_EQ(last[key], value) << key;

  // Nothing beside the target, and whatever was there is still there.
  std::set<std::string> expected = before;
  // A case that succeeds lists its new files in `written`. Any other name, such as a temporary
  // file left beside the target, makes the sets differ.
  expected.insert(c.written.begin(), c.written.end());
  EXPECT_EQ(entries(folder), expected);
  switch (c.before) {
    case Before::oldImage:
      EXPECT_EQ(contents(out), "old");
      break;
    case Before::device:
      EXPECT_EQ(fs::status(out).type(), fs::file_type::character);
      break;
    case Before::folder:
      EXPECT_TRUE(fs::is_directory(out));
      break;
    case Before::nothing:
      break;
  }
}

// Wraps fixed keys for the cases that do not need the folder. The value is captured by copy, as
// the argument is gone by the time the test calls the function.
std::function<json(const std::string&)> with(json value) {
  return [value](const std::string&) { return value; };
}

const json badRequest = {{"event", "error"}, {"code", "bad_request"}};
const json failed = {{"event", "error"}, {"code", "failed"}};
// This text and the next are compared whole, so a change to the engine's limits or wording has to
// be made here as well.
const std::string badSize = "width and height must be from 1 to 4096";
const std::string badSteps = "steps must be from 1 to 1000";

// The step count 1e9 is sent as a floating-point number and still has to meet the range message.
// In the refused cases out.png holds an old image, which must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCallerTest,
    ::testing::Values(
        HostileCase{"deviceAsOut", Before::device, with(json::object()), failed,
                    "could not replace {out}: exists and is not an ordinary file"},
        HostileCase{"deviceAsPreview",
                    Before::device,
                    [](const std::string& folder) {
                      // The picture goes to a new file and only the preview points at the device.
                      // The request still ends with done: a preview that cannot be written does
                      // not fail it.
                      return json{{"out", folder + "/written.png"}, {"preview", folder + "/out.png"}};
                    },
                    {{"event", "done"}},
                    "",
                    {"written.png"}},
        HostileCase{"folderAsOut", Before::folder, with(json::object()), failed,
                    "could not replace {out}: Is a directory"},
        HostileCase{"outEndingInSlash", Before::nothing,
                    [](const std::string& folder) {
                      // The path ends in a slash and so names no file. The request has to fail
                      // without making anything in the folder.
                      return json{{"out", folder + "/"}};
                    },
                    failed, ""},
        HostileCase{"rootAsOut", Before::nothing, with({{"out", "/"}}), failed, ""},
        HostileCase{"longestFileName",
                    Before::oldImage,
                    [](const std::string& folder) {
                      // 251 letters and ".png" make 255 bytes, the longest file name common Linux
                      // file systems take. A temporary name made by adding to the target's name
                      // would no longer fit.
                      return json{{"out", folder + "/" + std::string(251, 'n') + ".png"}};
                    },
                    {{"event", "done"}},
                    "",
                    {std::string(251, 'n') + ".png"}},
        HostileCase{"widthZero", Before::oldImage, with({{"width", 0}}), badRequest, badSize},
        HostileCase{"heightNegative", Before::oldImage, with({{"height", -16}}), badRequest, badSize},
        HostileCase{"mostNegativeWidth", Before::oldImage, with({{"width", INT64_MIN}}), badRequest, badSize},
        HostileCase{"tooTall", Before::oldImage, with({{"width", 4096}, {"height", 100000}}), badRequest, badSize},
        HostileCase{"billionSteps", Before::oldImage, with({{"steps", 1e9}}), badRequest, badSteps},
        HostileCase{"zeroSteps", Before::oldImage, with({{"steps", 0}}), badRequest, badSteps},
        HostileCase{"negativeSteps", Before::oldImage, with({{"steps", -3}}), badRequest, badSteps}),
    [](const auto& info) { return std::string(info.param.name); });

// A parent that closed standard error: the event channel must not take descriptor 2, where every
// diagnostic line would join the events.
TEST(HostileCaller, AClosedStandardErrorStaysApartFromTheEvents) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("sv-image-closed-error-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m"})", "--verbose"}, {}, {},
                       svimage::testing::StandardError::closed);
  EXPECT_EQ(engine.readEvent()["event"], "ready");
  std::error_code unreadable;
  // On Linux this link shows what descriptor 2 is open on. With the error code passed in, an
  // unreadable link gives an empty path, so the check fails without an exception.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(engine.processId()) + "/fd/2", unreadable), "/dev/null");
  engine.send(json{{"op", "gen"}, {"id", "g"}, {"prompt", "fine"}, {"out", (folder / "g.png").string()},
                   {"width", 16}, {"height", 8}, {"steps", 2}}
                  .dump());
  EXPECT_EQ(requestEvents(engine).back(), "done");
  engine.closeInput();
  EXPECT_EQ(engine.wait(), 0);
  fs::remove_all(folder);
}

// Standard error a terminal whose output is stopped and that nobody reads: the lines of a refused
// start-up and the library's lines of a request are dropped, and the events go out all the same.
TEST(HostileCaller, AStoppedTerminalAsStandardErrorHoldsNoEventUp) {
  using svimage::testing::StandardError;
  // The variable makes the testbed engine report these parts as missing, so it refuses to start.
  // Both the event and exit code 3 have to come through although nobody takes its diagnostic
  // lines.
  EngineProcess refused(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m","family":"ernie-image-turbo"})"},
                        {{"SV_TESTBED_MISSING", "transformer,vae"}}, {}, StandardError::stoppedTerminal);
  EXPECT_EQ(refused.readEvent()["code"], "missing_models");
  EXPECT_EQ(refused.wait(), 3);

  const fs::path folder = fs::path(::testing::TempDir()) / ("sv-image-stopped-error-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m"})", "--verbose"}, {}, {},
                       StandardError::stoppedTerminal);
  EXPECT_EQ(engine.readEvent()["event"], "ready");
  // The second request shows that the lines dropped during the first leave nothing behind that
  // blocks the engine later.
  for (const std::string id : {"first", "second"}) {
    engine.send(json{{"op", "gen"}, {"id", id}, {"prompt", "fine"}, {"out", (folder / (id + ".png")).string()},
                     {"width", 16}, {"height", 8}, {"steps", 2}}
                    .dump());
    EXPECT_EQ(requestEvents(engine).back(), "done") << id;
  }
  engine.closeInput();
  EXPECT_EQ(engine.wait(), 0);
  fs::remove_all(folder);
}

// A parent that closes its end of the events while a generation runs: the engine finishes its
// queue and ends as asked, not by SIGPIPE.
TEST(HostileCaller, AParentThatClosesTheEventsMidRequestEndsNothing) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("sv-image-closed-events-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path release = folder / "release";
  EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m"})"});
  EXPECT_EQ(engine.readEvent()["event"], "ready");
  // The prompt makes the generation wait until the named file exists, which lets the test choose
  // the moment the output is closed.
  json gen = {{"op", "gen"},     {"id", "held"}, {"prompt", "hold:" + release.string()},
              {"out", (folder / "held.png").string()}, {"width", 16}, {"height", 8}, {"steps", 2}};
  engine.send(gen.dump());
  // The order matters from here: the step shows that the generation is running, then the output is
  // closed, and only then is the generation released. Its next event is thus certain to meet the
  // closed pipe.
  EXPECT_EQ(engine.readEvent()["event"], "step");
  engine.closeOutput();
  std::ofstream(release) << "go";
  gen["id"] = "after";
  gen["prompt"] = "fine";
  gen["out"] = (folder / "after.png").string();
  engine.send(gen.dump());
  engine.closeInput();
  EXPECT_EQ(engine.wait(), 0);
  // No event can be read any more, so the two pictures are the proof that both the held request
  // and the one queued after the close ran to their end.
  EXPECT_EQ(entries(folder), (std::set<std::string>{"after.png", "held.png", "release"}));
  fs::remove_all(folder);
}

TEST(HostileCaller, ACancelSentBeforeReadyCancelsTheGenerationBeforeIt) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("sv-image-early-cancel-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path release = folder / "release";
  // The variable holds the testbed's start-up until the release file exists, so the request and
  // the cancel can be taken in before ready.
  EngineProcess engine(SV_IMAGE_TESTBED_PATH, {"--config", R"({"models_dir":"/m"})"},
                       {{"SV_TESTBED_BUILD_HOLD", release.string()}});
  // Without the cancel reaching it, this generation would wait for a cancel for good.
  json gen = {
      {"op", "gen"}, {"id", "early"}, {"prompt", "await-cancel"}, {"out", (folder / "e.png").string()}, {"width", 16},
      {"height", 8}, {"steps", 3}};
  // Both lines go out in one write, without waiting for ready, so the cancel stands directly
  // behind the generation it is meant for.
  engine.sendRaw(gen.dump() + "\n" + R"({"op":"cancel"})" + "\n");
  // The process starts and its reader takes both lines while the start-up is held.
  ASSERT_TRUE(engine.waitUntilInputIsTaken(std::chrono::seconds(60)));
  // The release comes only after the reader has taken both lines. Released earlier, the engine
  // might start the generation first, and this would no longer test a cancel that precedes ready.
  std::ofstream(release) << "go";
  EXPECT_EQ(engine.readEvent()["event"], "ready");
  // "out" is left as it was, so the e.png found at the end is the work of this second request; the
  // cancelled one never got that far.
  gen["id"] = "after";
  gen["prompt"] = "fine";
  engine.send(gen.dump());
  engine.closeInput();
  std::vector<std::string> kinds;
  for (const auto& line : engine.readRest()) {
    const auto event = json::parse(line);
    // Each event becomes "kind:code:id", with an empty part for a missing key. A step has no code
    // and reads "step::after".
    kinds.push_back(event["event"].get<std::string>() + ":" + event.value("code", "") + ":" + event.value("id", ""));
  }
  // No step carries the id "early": the cancel took effect before the first step. The next request
  // has its full three steps, so the cancel did not reach it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"error:cancelled:early", "step::after", "step::after", "step::after",
                                             "done::after"}));
  EXPECT_EQ(engine.wait(), 0);
  EXPECT_EQ(entries(folder), (std::set<std::string>{"e.png", "release"}));
  fs::remove_all(folder);
}

}  // namespace
