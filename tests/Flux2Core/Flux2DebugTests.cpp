/*
 * Checks a console logger by its exact output and an error type by its exact texts. The logger is
 * driven through two static settings, an on/off switch and a minimum level, which the fixture
 * resets around each test because they outlive it. Log calls run inside a helper that captures
 * standard output, so a filtered message shows up as a missing line. The error test instead walks
 * a table pairing each error with its readable description and its case text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2Error.h"
#include "Flux2Core/Utils/Version.h"

using flux2::Flux2Debug;
using flux2::Flux2Error;
using Level = Flux2Debug::Level;

namespace {

// Restores the process-wide switches after each case.
class Flux2DebugTest : public ::testing::Test {
 protected:
  // Sets both switches itself, so a test does not depend on what ran before. TearDown repeats it
  // for tests outside this fixture.
  void SetUp() override {
    Flux2Debug::enabled = true;
    Flux2Debug::minLevel = Level::warning;
  }
  void TearDown() override { SetUp(); }

  // GoogleTest allows one capture at a time, so the body must not call captured or allLevels. It
  // must not throw either, since the capture would then stay open.
  static std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
  }

  // Logs one message per level, lowest first, so the lines that remain show exactly where the
  // threshold lies.
  static std::string allLevels() {
    return captured([] {
      Flux2Debug::verbose("v");
      Flux2Debug::info("i");
      Flux2Debug::warning("w");
      Flux2Debug::error("e");
    });
  }
};

}  // namespace

// The minimum level is inclusive: at warning, warnings themselves are still printed.
TEST_F(Flux2DebugTest, InitialSettingsPrintWarningsAndErrorsOnly) {
  EXPECT_EQ(allLevels(), "[Flux2:W] w\n[Flux2:E] e\n");
}

// The switch outranks the level, and isLoggable has to give the same answer as the printing calls.
TEST_F(Flux2DebugTest, DisabledPrintsNothingEvenErrors) {
  Flux2Debug::enabled = false;
  EXPECT_EQ(allLevels(), "");
  EXPECT_FALSE(Flux2Debug::isLoggable(Level::error));
}

TEST_F(Flux2DebugTest, ModesSwitchLevelsAndReenable) {
  Flux2Debug::enableDebugMode();
  EXPECT_EQ(allLevels(), "[Flux2:V] v\n[Flux2] i\n[Flux2:W] w\n[Flux2:E] e\n");
  // Logging is switched off while the level is still verbose, so the next call has two things to
  // restore: the switch and the warning threshold.
  Flux2Debug::enabled = false;
  Flux2Debug::setNormalMode();
  EXPECT_TRUE(Flux2Debug::enabled);
  EXPECT_EQ(allLevels(), "[Flux2:W] w\n[Flux2:E] e\n");
}

TEST_F(Flux2DebugTest, EmptyMessageKeepsPrefixAndBlank) {
  EXPECT_EQ(captured([] { Flux2Debug::log("", Level::error); }), "[Flux2:E] \n");
}

// 0 and 3 are the ends of the range, and -1 and 4 lie just outside. Out-of-range values give an
// empty optional instead of the nearest level.
TEST_F(Flux2DebugTest, LevelFromRawAcceptsOnlyZeroToThree) {
  EXPECT_EQ(Flux2Debug::levelFromRaw(0), Level::verbose);
  EXPECT_EQ(Flux2Debug::levelFromRaw(3), Level::error);
  EXPECT_FALSE(Flux2Debug::levelFromRaw(-1).has_value());
  EXPECT_FALSE(Flux2Debug::levelFromRaw(4).has_value());
}

TEST_F(Flux2DebugTest, TimedLogsElapsedOnSuccess) {
  // The timing line carries the info prefix, so the default warning threshold would hide it and
  // leave nothing to check.
  Flux2Debug::enableDebugMode();
  int result = 0;
  std::string out = captured([&] { result = Flux2Debug::timed("load", [] { return 7; }); });
  EXPECT_EQ(result, 7);
  ASSERT_EQ(out.rfind("[Flux2] load: ", 0), 0u) << out;
  // Three decimals, then "s" and the line end.
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out.substr(out.size() - 2), "s\n");
  // Counting from the end, the line break is 1, the "s" 2, the decimals 3 to 5 and the point 6. In
  // "0.012s\n", seven characters long, that is index 1.
  EXPECT_EQ(out[out.size() - 6], '.');
}

TEST_F(Flux2DebugTest, TimedFailureRethrowsAndLogsNothing) {
  Flux2Debug::enableDebugMode();
  std::string out = captured([] {
    try {
      // The return type is spelled out because a lambda that only throws would deduce void. The
      // exception is caught inside the captured body so that the capture is closed properly.
      Flux2Debug::timed("x", []() -> int { throw Flux2Error::generationFailed("boom"); });
      ADD_FAILURE() << "no throw";
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), Flux2Error::Kind::generationFailed);
      EXPECT_EQ(e.detail(), "boom");
    }
  });
  EXPECT_EQ(out, "");
}

TEST_F(Flux2DebugTest, TimedAsyncWaitsForTheFuture) {
  Flux2Debug::enableDebugMode();
  int result = 0;
  std::string out = captured(
      [&] { result = Flux2Debug::timedAsync("gen", [] { return std::async(std::launch::async, [] { return 3; }); }); });
  EXPECT_EQ(result, 3);
  EXPECT_EQ(out.rfind("[Flux2] gen: ", 0), 0u) << out;
}

TEST(Flux2ErrorTest, DescriptionsAndCaseTexts) {
  struct Case {
    Flux2Error error;
    const char* description;
    const char* caseText;
  };
  // Descriptions carry the detail as it is, while case texts quote it and escape quotes,
  // backslashes and line breaks. Gigabytes are decimal and rounded down: 17179869184 gives 17, and
  // 999999999 gives 0. Errors without a value have no parentheses in their case text.
  const Case cases[] = {
      {Flux2Error::modelNotLoaded("vae"), "Model component not loaded: vae", "modelNotLoaded(\"vae\")"},
      {Flux2Error::invalidConfiguration("a\"b\\c\n"), "Invalid configuration: a\"b\\c\n",
       "invalidConfiguration(\"a\\\"b\\\\c\\n\")"},
      {Flux2Error::insufficientMemory(17179869184, 8000000000), "Insufficient memory: required 17GB, available 8GB",
       "insufficientMemory(required: 17179869184, available: 8000000000)"},
      {Flux2Error::insufficientMemory(999999999, 0), "Insufficient memory: required 0GB, available 0GB",
       "insufficientMemory(required: 999999999, available: 0)"},
      {Flux2Error::weightLoadingFailed("w"), "Failed to load weights: w", "weightLoadingFailed(\"w\")"},
      {Flux2Error::imageProcessingFailed("Failed to convert output to image"),
       "Image processing failed: Failed to convert output to image",
       "imageProcessingFailed(\"Failed to convert output to image\")"},
      {Flux2Error::generationFailed("g"), "Generation failed: g", "generationFailed(\"g\")"},
      {Flux2Error::generationCancelled(), "Generation was cancelled", "generationCancelled"},
      // Training files and sessions: a file's failure is its whole text.
      {Flux2Error::trainingFileFailed("No value associated with key \"rank\""), "No value associated with key \"rank\"",
       "trainingFileFailed(\"No value associated with key \\\"rank\\\"\")"},
      {Flux2Error::invalidTrainingState("s"), "Invalid training state: s", "invalidTrainingState(\"s\")"},
      {Flux2Error::sessionNotRunning(), "Training session is not running", "sessionNotRunning"},
      {Flux2Error::missingOptimizerState(), "Optimizer state not found in checkpoint", "missingOptimizerState"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.description);
    EXPECT_EQ(c.error.caseText(), c.caseText);
  }
}

TEST(Flux2CoreVersionTest, IsFixedText) { EXPECT_EQ(flux2::Flux2Core::version, "3.2.0"); }
