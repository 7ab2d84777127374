/*
 * Checks the helpers that read the host machine: power settings and supplies, child processes, the
 * idle-sleep hold, GPU load and memory figures. Where a reader takes a directory or program path,
 * the test gives it a temporary folder holding made-up files or a shell script, so the result does
 * not depend on the hardware. Readings of the real system are held only to bounds or to
 * repeatability. The capture-flag test changes the process environment and leaves the variable
 * unset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "MLXProfiler/ChildProcess.h"
#include "MLXProfiler/GPUUtilization.h"
#include "MLXProfiler/IdleSleepAssertion.h"
#include "MLXProfiler/RunEnvironment.h"
#include "MLXProfiler/SystemMetrics.h"

namespace mlxprofiler {
namespace {

namespace fs = std::filesystem;

// Owns a new directory under /tmp and deletes it with its contents on scope exit, which also
// covers the early return of a failed ASSERT.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/mlxprofiler-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const fs::path& relative, const std::string& text) const {
    // An ofstream does not create missing directories, so the parents come first. The temporary
    // stream closes at the end of its statement, which puts the text in the file before a reader
    // looks for it.
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << text;
  }

 private:
  fs::path path_;
};

TEST(RunEnvironmentTest, PowerManagementListingKeepsTheSleepKeys) {
  // A value ends at the first blank, so "1 (sleep prevented by x)" becomes "1". The later bare
  // "sleep" line has no value and does not wipe out that 1, while hibernatemode and powernap are
  // dropped.
  const auto settings = RunEnvironment::parsePowerManagementSettings(
      "System-wide power settings:\nDisplaySleep   10\ndisplaysleep 15\n sleep     1 (sleep prevented by x)\n"
      "sleep\nhibernatemode 3\npowernap\t1\nstandby 0\n\n");
  EXPECT_EQ(settings, (std::map<std::string, std::string>{{"displaysleep", "15"}, {"sleep", "1"}, {"standby", "0"}}));
  // No settings tool on this system: empty, and the same on every call.
  EXPECT_EQ(RunEnvironment::powerManagementSettings(), RunEnvironment::powerManagementSettings());
}

TEST(RunEnvironmentTest, CaptureFlagAndPowerSource) {
  // Only the exact text "1" switches capture on; "01" and "1 " show that the value is neither
  // parsed as a number nor trimmed.
  const std::pair<const char*, bool> values[] = {
      {"1", true}, {"0", false}, {"true", false}, {"01", false}, {"1 ", false}};
  for (const auto& [value, enabled] : values) {
    setenv("MTL_CAPTURE_ENABLED", value, 1);
    EXPECT_EQ(RunEnvironment::isMetalCaptureEnabled(), enabled) << value;
  }
  unsetenv("MTL_CAPTURE_ENABLED");
  EXPECT_FALSE(RunEnvironment::isMetalCaptureEnabled());

  TempFolder supplies;
  EXPECT_FALSE(RunEnvironment::powerSource(supplies.path()));
  supplies.write("BAT0/type", "Battery\n");
  supplies.write("BAT0/status", "Discharging\n");
  EXPECT_EQ(RunEnvironment::powerSource(supplies.path()), "Battery Power");
  // The battery still says Discharging here, so this shows that a mains supply that is online
  // takes precedence over it.
  supplies.write("AC/type", "Mains\n");
  supplies.write("AC/online", "1\n");
  EXPECT_EQ(RunEnvironment::powerSource(supplies.path()), "AC Power");
}

TEST(ChildProcessTest, RunsWithoutAShellAndGivesUpAtTheTimeout) {
  const auto echo = ChildProcess::findOnPath("echo");
  ASSERT_TRUE(echo);
  // A shell would end the command at the semicolon and expand $HOME; getting both back unchanged
  // shows that arguments go straight to the program.
  EXPECT_EQ(ChildProcess::run(*echo, {"a;", "$HOME"}, 5.0), "a; $HOME\n");
  EXPECT_FALSE(ChildProcess::run("/nonexistent/program", {}, 1.0));
  // Far sooner than the child would end by itself, however slowly a busy machine starts it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ChildProcess::run(*ChildProcess::findOnPath("sleep"), {"60"}, 0.1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(ChildProcess::findOnPath("../sleep"));
}

TEST(IdleSleepAssertionTest, HoldsTheInhibitorUntilReleasedOnce) {
  TempFolder folder;
  const auto log = folder.path() / "log";
  // Stands in for the inhibitor: notes its arguments, waits for its input to close, notes that.
  folder.write("inhibit", "#!/bin/sh\necho \"$@\" > " + log.string() + "\ncat > /dev/null\necho released >> " +
                              log.string() + "\n");
  fs::permissions(folder.path() / "inhibit", fs::perms::owner_all);
  // The script's cat blocks until its standard input closes, so the hold lasts as long as this
  // object keeps that input open.
  IdleSleepAssertion hold("MLXProfiler session X", (folder.path() / "inhibit").string());
  EXPECT_TRUE(hold.isHeld());
  hold.release();
  EXPECT_FALSE(hold.isHeld());
  // Releasing twice must be harmless. The log is read right after this without a retry, so the
  // script has to have written its last line by the time release returns.
  hold.release();
  std::ifstream in(log);
  std::string arguments, released;
  std::getline(in, arguments);
  std::getline(in, released);
  // rfind from position 0 is a prefix test. It stops at the slash because the path of the command
  // that follows may differ between machines.
  EXPECT_EQ(arguments.rfind("--what=idle:sleep --who=MLXProfiler --why=MLXProfiler session X --mode=block /", 0), 0u)
      << arguments;
  EXPECT_EQ(released, "released");

  // Without an inhibitor program the object is still usable: it reports not held, and releasing it
  // does nothing.
  IdleSleepAssertion nothing("x", std::nullopt);
  EXPECT_FALSE(nothing.isHeld());
  nothing.release();
}

TEST(GPUUtilizationTest, ResidencySplitCountsTimeOutsideIdleStates) {
  using Channels = std::vector<GPUStateChannel>;
  // The percentage is active time over total time, rounded to nearest: P1 and P2 hold 2 of 3
  // units, 66.7, which gives 67. Idle state names match in either case, as "idle" and "Off" show,
  // and a zero total gives 0 instead of a division by zero.
  const std::pair<Channels, int64_t> cases[] = {
      {{{{"IDLE", 30}, {"P1", 70}}}, 70},
      {{{{"P1", 1}, {"P2", 1}, {"OFF", 1}}}, 67},
      {{{{"OFF", 5}, {"DOWN", 5}}}, 0},
      {{{{"idle", 50}, {"Off", 25}, {"P3", 25}}}, 25},
      {{{{"IDLE", 0}, {"P1", -3}, {"P2", 4}}}, 100},
      {{{{"P1", 0}}}, 0},  // a total below 1
  };
  for (const auto& [channels, percent] : cases) EXPECT_EQ(activeResidencyPercent(residencySplit(channels)), percent);
  EXPECT_FALSE(residencySplit({{}, {}}));
  EXPECT_EQ(activeResidencyPercent(std::nullopt), 0);
}

TEST(GPUUtilizationTest, DriverFigureIsReadAsPublishedAndRematchedWhenItGoes) {
  TempFolder drm;
  drm.write("card0-HDMI-A-1/device/gpu_busy_percent", "99\n");  // a connector, not a card
  drm.write("card1/device/gpu_busy_percent", "120\n");
  GPUUtilizationReader reader(GPUUtilizationBackend::deviceUtilization, drm.path());
  EXPECT_FALSE(reader.fallbackReason());
  // The driver's 120 comes through as it is, not clamped to 100.
  EXPECT_EQ(reader.read(), 120);
  fs::remove(drm.path() / "card1/device/gpu_busy_percent");
  // A vanished file reads as 0, and the same reader then finds card2 without being rebuilt.
  EXPECT_EQ(reader.read(), 0);
  drm.write("card2/device/gpu_busy_percent", "35");
  EXPECT_EQ(reader.read(), 35);

  // Asking for residency here yields a working reader on the other backend, with the reason kept
  // for the caller.
  GPUUtilizationReader residency(GPUUtilizationBackend::ioReportResidency, drm.path());
  EXPECT_EQ(residency.backend(), GPUUtilizationBackend::deviceUtilization);
  EXPECT_EQ(residency.fallbackReason(), std::string(GPUUtilizationReader::residencyFallbackReason));
  EXPECT_EQ(gpuUtilizationBackend("ioReportResidency"), GPUUtilizationBackend::ioReportResidency);
  EXPECT_FALSE(gpuUtilizationBackend("device"));
  EXPECT_EQ(rawValue(GPUUtilizationBackend::deviceUtilization), "deviceUtilization");
}

TEST(SystemMetricsTest, ReadingsOfThisProcess) {
  EXPECT_GT(SystemMetrics::processFootprint(), 0);
  const double before = SystemMetrics::processCPUTime();
  // volatile keeps the compiler from removing the loop. The check after it accepts equality, since
  // the CPU clock may not advance during so little work.
  volatile double x = 0;
  for (int i = 0; i < 1000000; ++i) x = x + 1;
  EXPECT_GE(SystemMetrics::processCPUTime(), before);
  const auto memory = SystemMetrics::systemMemory();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->anonymousBytes, 0);
  const SystemMetrics::MLXMemorySnapshot mlx{3145728, 0, 0};
  EXPECT_EQ(mlx.activeMB(), 3.0);
}

}  // namespace
}  // namespace mlxprofiler
