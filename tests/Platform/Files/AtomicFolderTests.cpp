#include "Platform/Files/AtomicFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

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

// What a killed conversion left is removed by the next one of the same target and purpose,
// whatever process has its number now (PID 1 always runs); a folder that a writer holds (one of
// another pid namespace, whose number means nothing here) and other purposes are left alone.
TEST_F(AtomicFolderTest, LeftoversOfEndedProcessesAreRemoved) {
  const std::string ended = std::to_string(endedProcess()), running = std::to_string(getpid());
  for (const std::string& name : {".out.partial-" + ended + "-0", ".out.partial-" + ended, ".out.partial-" + running + "-7",
                                  std::string(".out.partial-1-3"), ".out.partial-" + ended + "-9", ".out.extract-" + ended + "-0",
                                  ".other.partial-" + ended + "-0", std::string(".out.partial-x-0")})
    write(root / name / "file", "left");
  // Held as a writer holds its folder: from another process, which outlives this test's sweep.
  const std::string held = ".out.partial-" + ended + "-9";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int folder = ::open((root / held).c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0 || ::flock(folder, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  {
    AtomicFolder staged(root / "out");
    std::vector<std::string> left{".other.partial-" + ended + "-0", ".out.extract-" + ended + "-0", held,
                                  staged.path().filename().string(), ".out.partial-x-0"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names(root), left);
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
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

// The file system of a folder that cannot exchange two names in one step (renameat2 refuses
// RENAME_EXCHANGE with EINVAL), for this process and those it starts.
bool withoutExchange() {
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// Where the two names cannot trade places in one step, the old folder steps aside before the new
// one takes its place: a SIGINT in between (on the writing thread or on another) must still leave
// one whole folder at the target. (A temporary that another thread was writing as the signal came
// may stay beside it, for the next writer to remove.)
TEST_F(AtomicFolderTest, ASignalDuringASwapWithoutExchangeLeavesAWholeFolder) {
  const fs::path model = root / "model";
  write(model / "complete", "old");
  std::mt19937 random(7);
  for (int run = 0; run < 200; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!withoutExchange()) ::_exit(3);
      std::thread([] {
        for (;;) ::pause();
      }).detach();  // a thread the signal may reach while the writing one holds it off
      for (;;) {
        AtomicFolder staged(model);
        write(staged.path() / "complete", "new");
        staged.commit();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 5000));
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFEXITED(status)) << "exit " << WEXITSTATUS(status) << " (3: no seccomp filter)";
    ASSERT_EQ(names(model), std::vector<std::string>{"complete"}) << "run " << run;
  }
  AtomicFolder next(model);
  EXPECT_EQ(names(root), (std::vector<std::string>{next.path().filename().string(), "model"}));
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
