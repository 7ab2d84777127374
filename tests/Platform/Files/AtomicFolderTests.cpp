#include "Platform/Files/AtomicFolder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Platform/Files/FileError.h"
#include "Platform/Files/StaleTemporaries.h"
#include "tests/Platform/Files/ProcessEnding.h"

using platform::files::AtomicFolder;
using platform::files::FileError;
namespace fs = std::filesystem;

namespace {

class AtomicFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(::testing::TempDir()) / ("atomic-folder-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The id of a process that has ended.
  static int endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return int(child);
  }

  fs::path root;
};

TEST_F(AtomicFolderTest, TheNewFolderTakesTheOldOnesPlaceWhole) {
  const fs::path model = root / "models" / "whisper";  // the parent is made
  {
    AtomicFolder first(model);
    write(first.path() / "a.json", "1");
    EXPECT_FALSE(fs::exists(model));  // nothing is visible before the commit
    first.commit();
  }
  EXPECT_EQ(names(model), std::vector<std::string>{"a.json"});
  write(model / "old-only.txt", "x");
  {
    AtomicFolder second(model);
    write(second.path() / "sub" / "b.json", "2");
    second.commit();
  }
  EXPECT_EQ(names(model), std::vector<std::string>{"sub"});
  EXPECT_EQ(names(root / "models"), std::vector<std::string>{"whisper"});  // no temporary, no old copy
}

TEST_F(AtomicFolderTest, AnUncommittedFolderLeavesTheTargetAsItWas) {
  const fs::path model = root / "model";
  write(model / "kept.txt", "old");
  {
    AtomicFolder scratch(model, "extract");
    write(scratch.path() / "big.ckpt", "new");
    EXPECT_EQ(scratch.path().parent_path(), root);
    EXPECT_EQ(scratch.path().filename().string().rfind(".model.extract-" + std::to_string(getpid()) + "-", 0), 0u);
  }
  EXPECT_EQ(names(root), std::vector<std::string>{"model"});
  EXPECT_EQ(names(model), std::vector<std::string>{"kept.txt"});
}

// What a killed conversion left is removed by the next one of the same target and purpose; a
// running process's folder and other purposes are left alone.
TEST_F(AtomicFolderTest, LeftoversOfEndedProcessesAreRemoved) {
  const std::string ended = std::to_string(endedProcess()), running = std::to_string(getpid());
  for (const std::string& name : {".out.partial-" + ended + "-0", ".out.partial-" + ended, ".out.partial-" + running + "-7",
                                  ".out.extract-" + ended + "-0", ".other.partial-" + ended + "-0", std::string(".out.partial-x-0")})
    write(root / name / "file", "left");
  {
    AtomicFolder staged(root / "out");
    std::vector<std::string> left{".other.partial-" + ended + "-0", ".out.extract-" + ended + "-0",
                                  ".out.partial-" + running + "-7", staged.path().filename().string(), ".out.partial-x-0"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(root), left);
  }
  AtomicFolder scratch(root / "out", "extract");
  EXPECT_FALSE(fs::exists(root / (".out.extract-" + ended + "-0")));
  EXPECT_TRUE(platform::files::StaleTemporaries::processRuns(getpid()));
  EXPECT_FALSE(platform::files::StaleTemporaries::processRuns(std::stoi(ended)));
}

TEST_F(AtomicFolderTest, AFileInTheWayIsRefusedAndALinkStandsForItsFolder) {
  write(root / "file", "not a folder");
  try {
    AtomicFolder refused(root / "file");
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_EQ(e.kind(), FileError::Kind::notFolder);
    EXPECT_EQ(std::string(e.what()), (root / "file").string() + ": exists and is not a folder");
  }
  write(root / "real" / "old", "1");
  fs::create_directory_symlink(root / "real", root / "link");
  AtomicFolder staged(root / "link");
  write(staged.path() / "new", "2");
  staged.commit();
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(names(root / "link"), std::vector<std::string>{"new"});
}

using processending::Ending;

class FolderEndTest : public AtomicFolderTest, public ::testing::WithParamInterface<Ending> {};

// A folder being written goes with its process however the process ends, with all it holds: many
// files (more than one read of a listing returns), folders in folders, and a link to a folder
// outside, which is removed as a link while what it leads to stays.
TEST_P(FolderEndTest, LeavesNoFolder) {
  const fs::path model = root / "model";
  write(model / "kept.txt", "old");
  write(root / "outside" / "voice.wav", "mine");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AtomicFolder staged(model);
    for (int i = 0; i < 500; ++i) write(staged.path() / "many" / ("tensor-file-" + std::to_string(i) + ".bin"), "x");
    write(staged.path() / "a" / "b" / "c" / "deep.json", "{}");
    fs::create_directory_symlink(root / "outside", staged.path() / "voices");
    AtomicFolder scratch(model, "extract");
    write(scratch.path() / "model_weights.ckpt", "partial");
    processending::endAs(GetParam());
  }
  processending::expectEndedAs(child, GetParam());
  EXPECT_EQ(names(root), (std::vector<std::string>{"model", "outside"}));
  EXPECT_EQ(names(model), std::vector<std::string>{"kept.txt"});
  EXPECT_EQ(names(root / "outside"), std::vector<std::string>{"voice.wav"});
}

INSTANTIATE_TEST_SUITE_P(Endings, FolderEndTest, processending::kEndings);

}  // namespace
