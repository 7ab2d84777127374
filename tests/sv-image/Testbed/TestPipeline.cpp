/*
 * Plays a model family for the process tests, steered by environment variables for start-up and
 * loading and by the prompt for generation. Each generation is logged first, then may fail or
 * print on request, then has its size checked, and only then runs its steps. In each step the
 * cancel flag is looked at before the step is reported, a preview follows, and the waiting prompts
 * hold after step 1. Colours depend only on position and step number, so the output is
 * predictable.
 */
#include "tests/sv-image/Testbed/TestPipeline.h"

#include "Flux2Core/Utils/Flux2Debug.h"
#include "sv-image/FailureText.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace svimage::testbed {
namespace {

// The file is opened and closed for every line, so a line is in the file by the time the call goes
// on and a test can read it while the engine still runs.
void record(const std::string& line) {
  const char* path = std::getenv("SV_TESTBED_LOG");
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << line << "\n";
}

// Waits for a condition that another party makes true; gives up after two minutes so that a
// broken engine fails the test instead of hanging it.
template <typename Condition>
void waitFor(Condition condition) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("test pipeline waited in vain");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

platform::RgbImage gradient(int width, int height, int64_t step) {
  platform::RgbImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.pixel(x, y);
      // The divisor makes the last column exactly 255; at width 8, column 3 gets 765 / 7 = 109. A
      // width of 1 would divide by zero without the max and gives 0 instead.
      p[0] = uint8_t(x * 255 / std::max(1, width - 1));
      p[1] = uint8_t(y * 255 / std::max(1, height - 1));
      // Tells the steps apart by blue: step 4 gives 160. From step 7 on the value wraps, 280
      // becoming 24.
      p[2] = uint8_t(step * 40);
    }
  }
  return image;
}

}  // namespace

TestPipeline::TestPipeline(const Config& cfg) : cfg(cfg) {
  // A slow start-up: the engine is built only once the named file exists.
  if (const char* hold = std::getenv("SV_TESTBED_BUILD_HOLD")) waitFor([&] { return std::filesystem::exists(hold); });
  // Written after the wait, so this line in the log means that the hold is over.
  record("make " + cfg.family);
}

std::vector<std::string> TestPipeline::missing() const {
  std::vector<std::string> items;
  const char* list = std::getenv("SV_TESTBED_MISSING");
  if (list == nullptr) return items;
  std::string rest = list;
  // Cuts off the part before each comma; for "a,b" the loop adds a and the line after it adds b.
  // An empty part between two commas is kept, while an empty end is dropped.
  for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
    items.push_back(rest.substr(0, comma));
  if (!rest.empty()) items.push_back(rest);
  return items;
}

void TestPipeline::load() {
  record("load");
  // Logged before it throws, so a failed load shows up too. The value of the variable becomes the
  // error text.
  if (const char* failure = std::getenv("SV_TESTBED_LOAD_FAIL")) throw std::runtime_error(failure);
}

void TestPipeline::clearAll() { record("clearAll"); }

bool TestPipeline::isCancellation(const std::exception& error) const {
  return dynamic_cast<const TestCancelled*>(&error) != nullptr;
}

std::optional<std::string> TestPipeline::displayText(const std::exception& error) const {
  // TestFailure's what() carries neither reason nor code, so both are put into words here; any
  // other error gives no text.
  if (const auto* failure = dynamic_cast<const TestFailure*>(&error))
    return "failed(reason: " + FailureText::quoted(failure->reason) + ", code: " + std::to_string(failure->code) + ")";
  return std::nullopt;
}

platform::RgbImage TestPipeline::generate(const GenerationRequest& request, const StepCallback& onStep,
                                          const PreviewCallback& onPreview) {
  const std::string& prompt = request.prompt;
  // Comes before every check, so requests that are then refused are logged as well.
  record("generate prompt=" + prompt + " width=" + std::to_string(request.width) +
         " height=" + std::to_string(request.height) + " steps=" + std::to_string(request.steps) +
         " guidance=" + std::to_string(request.guidance) +
         " seed=" + (request.seed ? std::to_string(*request.seed) : "none") + " previews=" + (onPreview ? "1" : "0"));

  // A search that may only match at position 0 is a prefix test; 5 is the length of "fail:".
  if (prompt.rfind("fail:", 0) == 0) throw std::runtime_error(prompt.substr(5));
  if (prompt == "fail-long") {
    std::string text;
    // Each round adds three bytes and two code points, 750 and 500 in all, so a limit counted in
    // either differs from one counted in characters.
    for (int i = 0; i < 250; ++i) text += "e\xCC\x81";  // e + combining acute: one character
    throw std::runtime_error(text);
  }
  if (prompt == "fail-value") {
    TestFailure failure;
    // The quote inside gives displayText something to escape.
    failure.reason = "bo\"om";
    failure.code = 7;
    throw failure;
  }
  if (prompt == "noisy") {
    std::printf("printf noise\n");
    std::cout << "iostream noise" << std::endl;
    const char raw[] = "raw descriptor noise\n";
    // Goes past the stdio buffer, so it can come out ahead of the printf text. The size leaves out
    // the closing zero byte.
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, raw, sizeof raw - 1);
    std::fflush(stdout);
  }
  // Writes the line as the FLUX.2 log would, under the switch start-up sets.
  if (prompt == "log-error" && flux2::Flux2Debug::enabled.load()) {
    std::fputs("[Flux2:E] test error line\n", stdout);
    std::fflush(stdout);
  }
  // Both ends are checked before the narrowing to int below, so no value is lost there; 4096
  // itself is allowed.
  if (request.width <= 0 || request.height <= 0 || request.width > 4096 || request.height > 4096)
    throw std::runtime_error("invalid size " + std::to_string(request.width) + "x" + std::to_string(request.height));

  const int width = int(request.width);
  const int height = int(request.height);
  if (prompt == "no-steps") return gradient(width, height, 0);

  for (int64_t step = 1; step <= request.steps; ++step) {
    if (cancelRequested.consume()) {
      record("cancelled at step " + std::to_string(step));
      throw TestCancelled();
    }
    onStep(step, request.steps);
    // The last step gets no preview, as the finished image follows: four steps give previews 1 to
    // 3.
    if (onPreview && step < request.steps) onPreview(step, gradient(width, height, step));
    // Once the flag is set, the check at the top of step 2 throws; a request of a single step has
    // no such check left and returns its image.
    if (step == 1 && prompt == "await-cancel") waitFor([&] { return cancelRequested.isCancelled(); });
    if (step == 1 && prompt.rfind("hold:", 0) == 0) {
      const std::string path = prompt.substr(5);
      waitFor([&] { return std::filesystem::exists(path); });
    }
  }
  return gradient(width, height, request.steps);
}

}  // namespace svimage::testbed
