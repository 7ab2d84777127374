// The converters interrupted as a user interrupts them (Ctrl-C, a closed terminal, a kill): each
// is held at a stage of its work, its hidden folder beside the output, and sent a signal. It ends
// as the signal ends a process, leaving nothing beside the output and the earlier model as it was.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/ParakeetASR/TinyParakeet.h"
#include "tests/WhisperASR/TinyWhisper.h"
#include "tests/tools/ConverterHold.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Road {
  const char* name;
  const char* program;
  std::function<fs::path(const fs::path& folder)> writeInput;  // returns the input to name
  const char* stage;                                           // where it is held
  const char* hidden;                                          // the hidden folder's purpose there
  const char* marker;  // a file of the earlier model's that a new model would not have
};

TEST(InterruptedConversionProcess, ASignalRemovesTheHiddenFoldersAndKeepsTheEarlierModel) {
  const auto nemo = [](const fs::path& folder) {
    fs::create_directories(folder);
    testparakeet::writeNemo(folder / "model.nemo", testparakeet::publicCheckpoint());
    return folder / "model.nemo";
  };
  const std::vector<Road> roads = {
      {"whisper", WHISPER_CONVERT_PATH,
       [](const fs::path& folder) {
         testwhisper::writeCheckpoint(folder, testwhisper::tinyCheckpoint());
         return folder;
       },
       "write", "partial", "mine.txt"},
      {"parakeet unpacking", PARAKEET_CONVERT_PATH, nemo, "unpack", "extract", "mine.txt"},
      {"parakeet", PARAKEET_CONVERT_PATH, nemo, "write", "partial", "mine.txt"},
      // Its output keeps only the voices of an earlier conversion.
      {"qwen3-tts", QWEN3_TTS_CONVERT_PATH,
       [](const fs::path& folder) {
         qwen3tts::demo::writePublicCheckpoint(folder);
         return folder;
       },
       "write", "partial", "talker/mine.txt"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    fixtures::TempDir dir;
    const fs::path input = road.writeInput(dir.path() / "download");
    const fs::path models = dir.path() / "models", out = models / "model";
    const auto first = testprocess::run(road.program, {input.string(), out.string()}, {});
    ASSERT_EQ(first.status, 0) << first.error;
    std::ofstream(out / road.marker) << "the earlier model\n";
    const std::vector<std::string> before = entries(out);

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(strsignal(signal));
      const fs::path held = dir.path() / ("held-" + std::to_string(signal));
      const auto converter = converterhold::startHeld(road.program, {input.string(), out.string()}, road.stage, held);
      ASSERT_TRUE(converterhold::holds(converter->pid(), held));
      const std::string hidden = ".model." + std::string(road.hidden) + "-" + std::to_string(converter->pid()) + "-";
      const auto names = entries(models);
      ASSERT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(hidden, 0) == 0; }))
          << "no " << hidden << "* beside the output while held";

      ASSERT_EQ(::kill(converter->pid(), signal), 0);
      EXPECT_EQ(converter->wait(), 128 + signal);
      EXPECT_EQ(entries(models), std::vector<std::string>{"model"});
      EXPECT_EQ(entries(out), before);
      EXPECT_TRUE(fs::is_regular_file(out / road.marker));
    }
  }
}

}  // namespace
