// The converters interrupted as a user interrupts them (Ctrl-C, a closed terminal, a kill): each
// is held at a stage of its work, its hidden folder beside the output, and sent a signal. It ends
// as the signal ends a process, leaving nothing beside the output and the earlier model as it was.
// And their checkpoint cut short while they read it from its mapping (another process rewriting
// it, a download restarted over it): each fails naming the file, never with a signal nor with its
// own temporary's name, and the earlier model stays as it was.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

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

// The inputs, written into `folder`: what to name on the command line.
fs::path whisperFolder(const fs::path& folder) {
  testwhisper::writeCheckpoint(folder, testwhisper::tinyCheckpoint());
  return folder;
}
fs::path nemoFile(const fs::path& folder) {
  fs::create_directories(folder);
  testparakeet::writeNemo(folder / "model.nemo", testparakeet::publicCheckpoint());
  return folder / "model.nemo";
}

// An earlier model converted into `dir`/models/model from the input `writeInput` makes, with
// `marker` in it, a file of the user's own that a new model would not have.
struct EarlierModel {
  fs::path input, models, out;
  std::vector<std::string> entries;  // of `out`; none when the conversion failed
};
EarlierModel convertOnce(const char* program, const std::function<fs::path(const fs::path&)>& writeInput,
                         const fs::path& dir, const std::string& marker) {
  EarlierModel m;
  m.input = writeInput(dir / "download");
  m.models = dir / "models";
  m.out = m.models / "model";
  const auto first = testprocess::run(program, {m.input.string(), m.out.string()}, {});
  EXPECT_EQ(first.status, 0) << first.error;
  if (first.status != 0) return m;
  std::ofstream(m.out / marker) << "the earlier model\n";
  m.entries = entries(m.out);
  return m;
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
  const std::vector<Road> roads = {
      {"whisper", WHISPER_CONVERT_PATH, whisperFolder, "write", "partial", "mine.txt"},
      {"parakeet unpacking", PARAKEET_CONVERT_PATH, nemoFile, "unpack", "extract", "mine.txt"},
      {"parakeet", PARAKEET_CONVERT_PATH, nemoFile, "write", "partial", "mine.txt"},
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
    const EarlierModel earlier = convertOnce(road.program, road.writeInput, dir.path(), road.marker);
    const auto& [input, models, out, before] = earlier;
    ASSERT_FALSE(before.empty());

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

namespace {

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct CutRoad {
  const char* name;
  const char* program;
  std::function<fs::path(const fs::path& folder)> writeInput;  // returns the input to name
  // The file the converter maps, cut while it is held once it has read it (`models` holds the
  // output), and how the failure names it.
  std::function<fs::path(const fs::path& input, const fs::path& models)> mapped;
  std::function<std::string(const fs::path& input)> named;
};

}  // namespace

TEST(InterruptedConversionProcess, ACheckpointCutShortWhileItIsReadFailsNamingIt) {
  const std::vector<CutRoad> roads = {
      {"whisper", WHISPER_CONVERT_PATH, whisperFolder,
       [](const fs::path& input, const fs::path&) { return input / "model.safetensors"; },
       [](const fs::path& input) { return (input / "model.safetensors").string(); }},
      // Its weights are read from their copy unpacked beside the output: a member of the archive.
      {"parakeet", PARAKEET_CONVERT_PATH, nemoFile,
       [](const fs::path&, const fs::path& models) {
         for (const auto& e : fs::recursive_directory_iterator(models))
           if (e.path().filename() == "model_weights.ckpt") return e.path();
         return fs::path();
       },
       [](const fs::path& input) { return input.string() + ": model_weights.ckpt"; }},
  };
  for (const CutRoad& road : roads) {
    SCOPED_TRACE(road.name);
    fixtures::TempDir dir;
    const EarlierModel earlier = convertOnce(road.program, road.writeInput, dir.path(), "mine.txt");
    const auto& [input, models, out, before] = earlier;
    ASSERT_FALSE(before.empty());

    const fs::path held = dir.path() / "held", log = dir.path() / "stderr";
    const auto converter =
        converterhold::startHeld(road.program, {input.string(), out.string()}, "read", held, log.string());
    ASSERT_TRUE(converterhold::holds(converter->pid(), held));
    const fs::path mapped = road.mapped(input, models);
    ASSERT_FALSE(mapped.empty());
    fs::resize_file(mapped, fs::file_size(mapped) / 2);
    fs::remove(held);
    EXPECT_EQ(converter->wait(), 1);
    EXPECT_EQ(contents(log), fs::path(road.program).filename().string() + ": " + road.named(input) +
                                 " changed size while it was read\n");
    EXPECT_EQ(entries(models), std::vector<std::string>{"model"});
    EXPECT_EQ(entries(out), before);
  }
}

// A converter killed outright while it runs as PID 1 of a pid namespace (a container's
// out-of-memory kill) leaves its hidden folder, named with number 1, which always runs: the next
// conversion still removes it, as no writer holds it.
TEST(InterruptedConversionProcess, AHiddenFolderOfAKilledFirstProcessOfAContainerIsRemoved) {
  fixtures::TempDir dir;
  const fs::path input = dir.path() / "download", models = dir.path() / "models", out = models / "model";
  testwhisper::writeCheckpoint(input, testwhisper::tinyCheckpoint());
  const fs::path held = dir.path() / "held";
  const pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    ::setenv("SV_TEST_HOLD_CONVERTER", ("write:" + held.string()).c_str(), 1);
    const pid_t first = ::fork();  // process 1 of the new namespace
    if (first == 0) {
      ::execl(WHISPER_CONVERT_PATH, WHISPER_CONVERT_PATH, input.c_str(), out.c_str(), nullptr);
      ::_exit(127);
    }
    const bool holding = converterhold::holds(first, held);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    ::_exit(holding ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(outer, &status, 0), outer);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace can be made here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the converter did not reach its write";
  const auto left = entries(models);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".model.partial-1-", 0), 0u) << left[0];

  const auto again = testprocess::run(WHISPER_CONVERT_PATH, {input.string(), out.string()}, {});
  ASSERT_EQ(again.status, 0) << again.error;
  EXPECT_EQ(entries(models), std::vector<std::string>{"model"});
}

}  // namespace
