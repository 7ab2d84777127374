// The converters' stage lines, as their --verbose shows them: one each for read, convert and
// write, with the counts of the conversion at hand, and the write's progress before its line.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "Platform/Logging/ProgressLog.h"
#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tools/ParakeetConvert/Conversion/NemoParakeet.h"
#include "tools/Qwen3TTSConvert/Conversion/PublicCheckpoint.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"
#include "tools/WhisperConvert/Conversion/HfWhisper.h"

namespace fs = std::filesystem;
using platform::logging::ProgressLog;

namespace {

struct StageCase {
  const char* converter;
  std::function<void(const fs::path& input)> writeInput;
  // Converts `input` into `output`; the stage lines' expected patterns ({in}, {out}: the paths).
  std::function<std::vector<std::string>(const fs::path& input, const fs::path& output)> convert;
};

// The pattern with {in} and {out} standing for the paths, matched as they are.
std::string filled(std::string pattern, const fs::path& in, const fs::path& out) {
  const auto literal = [](const fs::path& path) {
    return std::regex_replace(path.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  };
  for (const auto& [key, value] : {std::pair{std::string("{in}"), literal(in)}, {std::string("{out}"), literal(out)}})
    for (size_t at; (at = pattern.find(key)) != std::string::npos;) pattern.replace(at, key.size(), value);
  return pattern;
}

// The write's progress as it goes, up to its end, then the folder it wrote.
const std::string writeLines =
    "(write {out}: [\\d.]+ (bytes|kB|MB) of [\\d.]+ (bytes|kB|MB) \\(\\d+%\\)\n)*"
    "write {out}: [\\d.]+ (bytes|kB|MB) of [\\d.]+ (bytes|kB|MB) \\(100%\\)\n"
    "write {out}: \\d+ files, [\\d.]+ (bytes|kB|MB)";

// The recognisers' converters read every checkpoint tensor and convert or leave each one.
std::vector<std::string> recogniserStages(int64_t converted, size_t ignored) {
  return {"read {in}: " + std::to_string(converted + static_cast<int64_t>(ignored)) +
              " tensors in \\d+ files?, [\\d.]+ (bytes|kB|MB)",
          "convert: " + std::to_string(converted) + " tensors converted, " + std::to_string(ignored) +
              " not needed by the runtime",
          writeLines};
}

TEST(ConversionStages, EachConverterWritesALinePerStageWithItsCounts) {
  const std::vector<StageCase> cases = {
      {"whisper", [](const fs::path& in) { testwhisper::writeCheckpoint(in, testwhisper::tinyCheckpoint()); },
       [](const fs::path& in, const fs::path& out) {
         const auto c = whisper::convert::convertFolder(in, out);
         return recogniserStages(c.converted, c.ignored.size());
       }},
      {"parakeet", [](const fs::path& in) { testparakeet::writeNemo(in, testparakeet::publicCheckpoint()); },
       [](const fs::path& in, const fs::path& out) {
         const auto c = parakeet::convert::convertNemoFile(in, out);
         return recogniserStages(c.converted, c.ignored.size());
       }},
      {"qwen3-tts", [](const fs::path& in) { qwen3tts::demo::writePublicCheckpoint(in); },
       [](const fs::path& in, const fs::path& out) {
         const auto c = qwen3tts::convert::convertFolder(in, in / "speech_tokenizer", out);
         return std::vector<std::string>{
             "read the model folder {in}: \\d+ tensors in \\d+ files?, [\\d.]+ (bytes|kB|MB)",
             "read the speech-tokenizer folder {in}/speech_tokenizer: \\d+ tensors in \\d+ files?, [\\d.]+ (bytes|kB|MB)",
             "convert: " + std::to_string(c.modelTensors) + " model and " + std::to_string(c.codecTensors) +
                 " codec tensors checked, " + std::to_string(c.ignored.size()) + " read by no network",
             writeLines};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.converter);
    fixtures::TempDir dir;
    const fs::path in = dir.path() / "download", out = dir.path() / "model";
    c.writeInput(in);
    ProgressLog::channel.enabled.store(true);
    ::testing::internal::CaptureStderr();
    std::vector<std::string> expected;
    try {
      expected = c.convert(in, out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ProgressLog::channel.enabled.store(false);
    std::string pattern;
    for (const auto& line : expected) pattern += filled(line, in, out) + "\n";
    EXPECT_TRUE(std::regex_match(lines, std::regex(pattern))) << lines << "\ndoes not match\n" << pattern;
  }
}

}  // namespace
