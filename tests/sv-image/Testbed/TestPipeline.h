#pragma once

#include "sv-image/Config.h"
#include "sv-image/FamilyPipeline.h"

#include <atomic>
#include <string>
#include <vector>

namespace svimage::testbed {

// The cancellation error of the test pipeline.
struct TestCancelled : std::exception {
  const char* what() const noexcept override { return "test pipeline cancelled"; }
};

// An error value without a description of its own, shown as case name and values.
struct TestFailure : std::exception {
  std::string reason;
  int code = 0;
  const char* what() const noexcept override { return "test failure"; }
};

// A pipeline behind the engine's family contract that draws a gradient instead of running a
// model. The prompt picks its behaviour:
//   "await-cancel"      after step 1, waits until the cancel flag is set
//   "hold:<path>"       after step 1, waits until the file <path> exists
//   "fail:<text>"       fails before any step with a plain error carrying <text>
//   "fail-long"         fails with a text of 250 user-perceived characters
//   "fail-value"        fails with TestFailure (reason "boom", code 7)
//   "no-steps"          returns the image without reporting steps
//   "noisy"             prints to standard output in three ways, then runs normally
//   "log-error"         writes a FLUX.2 error-level log line, then runs normally
// Anything else runs normally. Each call is appended as a line to the file named by the
// environment variable SV_TESTBED_LOG, when set; with SV_TESTBED_BUILD_HOLD the pipeline is
// built only once the file it names exists.
class TestPipeline : public FamilyPipeline {
 public:
  explicit TestPipeline(const Config& cfg);

  std::vector<std::string> missing() const override;
  platform::serving::CancellationToken& cancellation() override { return cancelRequested; }
  void load() override;
  platform::RgbImage generate(const GenerationRequest& request, const StepCallback& onStep,
                              const PreviewCallback& onPreview) override;
  void clearAll() override;
  bool isCancellation(const std::exception& error) const override;
  std::optional<std::string> displayText(const std::exception& error) const override;

 private:
  Config cfg;
  platform::serving::CancellationToken cancelRequested;
};

}  // namespace svimage::testbed
