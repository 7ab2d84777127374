// The recognisers' converters on a checkpoint of a few hundred megabytes, as processes: the
// tensors go from the mapped input to the output one at a time, so the converter's peak resident
// size (mapped pages of the checkpoint included) grows by far less than the checkpoint over that
// of a tiny conversion, and --verbose shows the write as it goes (and nothing is written without
// it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>

#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/Platform/System/ProcessProbe.h"
#include "tests/tools/ConverterHold.h"

namespace fs = std::filesystem;

namespace {

struct Conversion {
  int status;
  long long peakBytes;
  std::vector<std::string> errorLines;
  double seconds;
};

// The converter's run, measured when its output is in place (its peak resident size read there,
// while it holds).
Conversion convert(const char* program, const fs::path& input, const fs::path& output, bool verbose) {
  fixtures::TempDir scratch;
  const fs::path error = scratch.path() / "stderr", held = scratch.path() / "held";
  std::vector<std::string> args{input.string(), output.string()};
  if (verbose) args.push_back("--verbose");
  const auto start = std::chrono::steady_clock::now();
  Conversion run{};
  {
    const auto child = converterhold::startHeld(program, args, "end", held, error.string());
    child->closeInput();
    EXPECT_TRUE(converterhold::holds(child->pid(), held));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakBytes = testprocess::peakResidentBytes(child->pid());
    fs::remove(held);
    child->readAll();
    run.status = child->wait();
  }
  const std::vector<unsigned char> bytes = fixtures::readBytes(error.string());
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(lines, line);) run.errorLines.push_back(line);
  return run;
}

int64_t sizeOf(const fs::path& path) {
  if (fs::is_regular_file(path)) return static_cast<int64_t>(fs::file_size(path));
  int64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(path))
    if (e.is_regular_file()) bytes += static_cast<int64_t>(e.file_size());
  return bytes;
}

struct Converter {
  const char* name;
  const char* program;
  // Writes the checkpoint, tiny or of a few hundred megabytes, and returns the path to name.
  std::function<fs::path(const fs::path& folder, bool large)> writeInput;
};

TEST(ConversionMemoryProcess, TensorsStreamToTheOutputAndTheWriteShowsItsProgress) {
  const std::vector<Converter> converters = {
      {"whisper", WHISPER_CONVERT_PATH,
       [](const fs::path& folder, bool large) {
         // 14 + 14 layers of width 512 in F16: about 205 MB, no tensor above 2.1 MB.
         const testwhisper::TinySizes sizes = large ? testwhisper::TinySizes{512, 2048, 14, 14} : testwhisper::TinySizes{};
         testwhisper::writeCheckpoint(folder, testwhisper::tinyCheckpoint(11, 0.2f, sizes));
         return folder;
       }},
      {"parakeet", PARAKEET_CONVERT_PATH,
       [](const fs::path& folder, bool large) {
         // 8 layers of width 512 in float32: about 200 MB, no tensor above 4.2 MB.
         testparakeet::TinySizes sizes;
         if (large) {
           sizes.dModel = 512;
           sizes.heads = 8;
           sizes.ffExpansion = 4;
           sizes.layers = 8;
         }
         fs::create_directories(folder);
         testparakeet::writeNemo(folder / "model.nemo", testparakeet::publicCheckpoint(sizes));
         return folder / "model.nemo";
       }},
  };
  for (const Converter& c : converters) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    const fs::path tiny = c.writeInput(dir.path() / "tiny", false);
    const fs::path large = c.writeInput(dir.path() / "large", true);
    const int64_t size = sizeOf(large);
    ASSERT_GT(size, 190'000'000);

    const Conversion quiet = convert(c.program, tiny, dir.path() / "tiny-model", false);
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.errorLines, std::vector<std::string>{});
    const fs::path out = dir.path() / "model";
    const Conversion loud = convert(c.program, large, out, true);
    ASSERT_EQ(loud.status, 0);
    EXPECT_GT(sizeOf(out), size * 9 / 10);

    // Holding the checkpoint costs its size at least; a tensor at a time, a few megabytes.
    EXPECT_LT(loud.peakBytes - quiet.peakBytes, size / 4)
        << "peak " << loud.peakBytes << " bytes, of a tiny conversion " << quiet.peakBytes << ", checkpoint " << size;

    const std::regex progress("write " + out.string() + R"(: [\d.]+ (bytes|MB|GB) of [\d.]+ (MB|GB) \((\d+)%\))");
    std::vector<int> percents;
    for (const auto& line : loud.errorLines) {
      std::smatch m;
      if (std::regex_match(line, m, progress)) percents.push_back(std::stoi(m[3]));
    }
    ASSERT_FALSE(percents.empty()) << ::testing::PrintToString(loud.errorLines);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    // One at the first bytes, at most one a second after, and one at the end.
    EXPECT_LE(static_cast<double>(percents.size()), 2 + loud.seconds);
    EXPECT_EQ(loud.errorLines.back().rfind("write " + out.string() + ": ", 0), 0u);
    EXPECT_NE(loud.errorLines.back().find(" files, "), std::string::npos) << loud.errorLines.back();
  }
}

}  // namespace
