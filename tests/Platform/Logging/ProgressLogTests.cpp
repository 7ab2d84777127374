/*
 * Checks which progress lines a transfer writes to standard error, how byte counts are worded, and
 * that nothing is written while the channel is off. A helper replays a list of reports against a
 * clock the test sets by hand and returns what was captured, so the one-second spacing is tested
 * without waiting.
 */
#include "Platform/Logging/ProgressLog.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace platform::logging {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class ProgressLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ProgressLog::channel.enabled.store(true); }
  // The flag is static and outlives the test, so it is put back to off for whatever runs next in
  // the process.
  void TearDown() override { ProgressLog::channel.enabled.store(false); }

  // The lines a transfer writes for reports of (milliseconds since its start, received, total).
  static std::string linesOf(int64_t expected, const std::vector<std::array<int64_t, 3>>& reports) {
    // The progress object's clock reads this variable by reference; each assignment in the loop
    // moves its time.
    Clock::time_point now{};
    TransferProgress progress("org/repo/model.safetensors", expected, [&] { return now; });
    ::testing::internal::CaptureStderr();
    for (const auto& [ms, received, total] : reports) {
      now = Clock::time_point{} + milliseconds(ms);
      progress(received, total);
    }
    return ::testing::internal::GetCapturedStderr();
  }
};

// In the first list the report at 10 ms writes 25%, and the one at 1010 ms, exactly 1000 ms later,
// writes 62% (62.5 cut down). Those at 400 and 1500 ms come too soon. The end at 1600 ms is
// written although only 590 ms have passed, and its repeat at 1700 ms is not.
TEST_F(ProgressLogTest, ATransferWritesAtMostALineASecondAndItsEnd) {
  const std::string prefix = "download org/repo/model.safetensors: ";
  // Curl reports often, and with nothing received before the body starts.
  EXPECT_EQ(
      linesOf(4000000, {{0, 0, 0},
                        {10, 1000000, 4000000},
                        {400, 2000000, 4000000},
                        {1010, 2500000, 4000000},
                        {1500, 3900000, 4000000},
                        {1600, 4000000, 4000000},
                        {1700, 4000000, 4000000}}),
      prefix + "1.0 MB of 4.0 MB (25%)\n" + prefix + "2.5 MB of 4.0 MB (62%)\n" + prefix + "4.0 MB of 4.0 MB (100%)\n");
  // The listed size stands in for a total the server leaves out; without either, bytes alone.
  EXPECT_EQ(linesOf(2000000000, {{0, 500000000, 0}}), prefix + "500.0 MB of 2.00 GB (25%)\n");
  EXPECT_EQ(linesOf(0, {{0, 5000, 0}, {2000, 7000, 0}}), prefix + "5.0 kB\n" + prefix + "7.0 kB\n");
  EXPECT_EQ(ProgressLog::bytes(999), "999 bytes");
  EXPECT_EQ(ProgressLog::bytes(812345), "812.3 kB");
}

TEST_F(ProgressLogTest, NothingIsWrittenUntilSwitchedOn) {
  // SetUp has switched the channel on, so it must go off before the first report; 10 of 10 bytes
  // would otherwise write the final line.
  ProgressLog::channel.enabled.store(false);
  EXPECT_EQ(linesOf(10, {{0, 10, 10}}), "");
  ::testing::internal::CaptureStderr();
  ProgressLog::line("read: 3 tensors");
  ProgressLog::loading("transformer", "/nonexistent");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace platform::logging
