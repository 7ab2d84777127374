/*
 * Follows the small JSON manifest that a running task publishes in a beacon folder: begin writes
 * it, update rewrites it, and end or the release of the session removes it. The enabled flag and
 * the folder are static state of RuntimeBeacon, so the fixture sets both before each test and
 * resets them afterwards. A beacon left by a dead process is cleared when another one begins,
 * which the sweep test shows with the pid of an ended child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Flux2Core/Utils/RuntimeBeacon.h"
#include "TempHome.h"

namespace fs = std::filesystem;
using flux2::RuntimeBeacon;

namespace {

class RuntimeBeaconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The inner folder is not created here, so its existence later tells whether begin wrote
    // anything.
    dir = flux2test::freshDir("beacon") / "beacons";
    RuntimeBeacon::setDirectoryOverride(dir);
    RuntimeBeacon::setEnabled(false);
  }
  void TearDown() override {
    RuntimeBeacon::setDirectoryOverride(std::nullopt);
    RuntimeBeacon::setEnabled(false);
  }

  static std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The pid of a process that has just ended.
  static pid_t deadPid() {
    pid_t child = fork();
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (child == 0) _exit(0);
    int status;
    // Until it is waited for, an ended child stays a zombie and its pid still exists.
    waitpid(child, &status, 0);
    return child;
  }

  fs::path dir;
  // Clears the variable for the fixture's whole life, so the caller's environment cannot switch
  // the beacon on.
  flux2test::ScopedEnv env{"FLUX2_RUNTIME_BEACON", std::nullopt};
};

}  // namespace

TEST_F(RuntimeBeaconTest, OffUnlessSwitchedOn) {
  // Only the exact value 1 switches the beacon on; a refused begin returns null and does not even
  // create the folder.
  for (const char* value : {"true", "0", ""}) {
    flux2test::ScopedEnv e("FLUX2_RUNTIME_BEACON", std::string(value));
    EXPECT_EQ(RuntimeBeacon::begin("generate", "klein-4b"), nullptr) << value;
    EXPECT_FALSE(fs::exists(dir)) << value;
  }
  flux2test::ScopedEnv on("FLUX2_RUNTIME_BEACON", std::string("1"));
  EXPECT_NE(RuntimeBeacon::begin("generate"), nullptr);
}

TEST_F(RuntimeBeaconTest, ManifestLifecycle) {
  RuntimeBeacon::setEnabled(true);
  auto session = RuntimeBeacon::begin("generate", "klein-4b");
  ASSERT_NE(session, nullptr);
  std::string name = session->fileURL().filename();
  EXPECT_TRUE(RuntimeBeacon::isManifestName(name)) << name;
  // Searching from position 0 with rfind tests for a prefix; the manifest name starts with the
  // owner's pid.
  EXPECT_EQ(name.rfind(std::to_string(getpid()) + "-", 0), 0u);
  auto first = nlohmann::json::parse(readAll(session->fileURL()));
  EXPECT_FALSE(first.contains("phase"));
  EXPECT_FALSE(first.contains("step"));
  EXPECT_EQ(first["runtime"], "Veltrane");
  EXPECT_EQ(first["displayName"], "FLUX.2");
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["model"], "klein-4b");

  session->update("denoising", 3, 4);
  auto text = readAll(session->fileURL());
  // Checked on the raw text, since parsing would hide both line breaks and the order of the keys,
  // which is alphabetical in these pairs.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_LT(text.find("\"displayName\""), text.find("\"model\""));
  EXPECT_LT(text.find("\"totalSteps\""), text.find("\"updatedAt\""));
  EXPECT_EQ(nlohmann::json::parse(text)["step"], 3);
  // An update without step numbers has to drop the 3 of 4 written before, or the new phase would
  // show stale progress.
  session->update("vae-decode");
  auto decoded = nlohmann::json::parse(readAll(session->fileURL()));
  EXPECT_EQ(decoded["phase"], "vae-decode");
  EXPECT_FALSE(decoded.contains("step"));
  EXPECT_FALSE(decoded.contains("totalSteps"));

  session->end();
  EXPECT_FALSE(fs::exists(session->fileURL()));
  // An update after the end must not bring the file back.
  session->update("denoising", 1, 2);
  EXPECT_FALSE(fs::exists(session->fileURL()));
  EXPECT_TRUE(names().empty());  // no temporaries either
}

TEST_F(RuntimeBeaconTest, ReleaseEndsTheSession) {
  RuntimeBeacon::setEnabled(true);
  fs::path file;
  {
    auto session = RuntimeBeacon::begin("train");
    // The path is copied out, because the session that knows it is gone when the file is checked.
    file = session->fileURL();
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RuntimeBeaconTest, SweepRemovesOnlyOurStaleManifests) {
  RuntimeBeacon::setEnabled(true);
  fs::create_directories(dir);
  pid_t dead = deadPid();
  RuntimeBeacon::Manifest ours;
  ours.pid = dead;
  ours.task = "generate";
  // Writes straight into the folder, which is created by hand because no session has begun yet.
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  // The only file that should go: its pid is dead, its name has the manifest form and its content
  // is a manifest. Each of the others fails at least one of these conditions.
  write(std::to_string(dead) + "-ABCDEF12.json", ours.encoded());
  write(std::to_string(dead) + "-ABCDEF13.json", R"({"someone":"else"})");
  write(std::to_string(dead) + "-notes.json", ours.encoded());
  write("notes.json", "{}");
  write("12ab-x.json", "{}");
  auto live = RuntimeBeacon::begin("load-models");
  auto mine = live->fileURL().filename().string();
  // The second begin sweeps too, and must spare the first session because this process is alive.
  auto second = RuntimeBeacon::begin("generate");
  std::vector<std::string> expected = {
      "12ab-x.json", std::to_string(dead) + "-ABCDEF13.json", std::to_string(dead) + "-notes.json",
      mine,          second->fileURL().filename().string(),   "notes.json"};
  // The pids and the generated parts of the names decide the order, so it cannot be written down
  // in advance.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

// The time of day is 32707 seconds, or 9 h 5 min 7 s, so single digits must be padded with zeros.
TEST(RuntimeBeaconFormatTest, Dates) { EXPECT_EQ(RuntimeBeacon::iso8601(1738314307), "2025-01-31T09:05:07Z"); }
