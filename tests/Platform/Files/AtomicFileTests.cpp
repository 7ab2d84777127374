/*
 * Checks that a file written through AtomicFile appears at its target whole or not at all. Data
 * goes to a temporary beside the target, which takes the target's name at commit and is removed
 * when the object is dropped without one. The tests follow that path from the choice of the
 * temporary's name, through refused targets and failed writes, to what killed processes leave
 * behind. The fixture gives a test its own folder, and most checks end by listing it, so a
 * forgotten temporary shows up as an extra entry.
 */
#include "Platform/Files/AtomicFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Files/FileError.h"
#include "Platform/Files/LiveTemporaries.h"
#include "tests/Platform/Files/ProcessEnding.h"

using platform::files::AtomicFile;
using platform::files::FileError;
using platform::files::TemporaryName;
namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps parallel runs apart. A parameterized test's name contains a slash,
    // which makes this a nested path, so the folder has to be made with create_directories.
    folder = fs::path(::testing::TempDir()) / ("atomic-file-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string path(const std::string& name) const { return (folder / name).string(); }
  // Hidden names are listed too, so leftover temporaries of both namings are seen. Sorting is
  // needed because directory_iterator gives no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A file that can't be opened reads as empty text, so a missing file fails a comparison with
  // expected content instead of throwing.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path folder;
};

// Finds a character cut in two: the lead byte gives the length, and that many bytes must follow
// with the continuation pattern. It checks this structure alone, not whether the code point is a
// valid one.
bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // For example 0xC3 >> 5 is 6, so two bytes. A continuation byte in the lead position, such as
    // 0xA9, matches no pattern and gives 0, which is refused.
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// One name to derive a temporary from. Prefix and suffix may overlap: where both are the whole
// expected name, as in "plain", they pin it exactly, and for cut or unique names they leave the
// middle open.
struct NameCase {
  const char* label;
  std::string name;
  TemporaryName naming;
  std::string prefix;  // the temporary starts with it
  std::string suffix;  // and ends with it
};

// GoogleTest finds this by its name and prints the label in place of the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class TemporaryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(TemporaryNameTest, FitsTheLimitAndKeepsTheExtension) {
  const auto& c = GetParam();
  // The limit counts bytes, not characters, which matters for the names made of two-byte
  // characters.
  const std::string name = AtomicFile::temporaryName(c.name, c.naming, 255);
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
  // Must stop the test here: with a shorter name the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(name.size(), c.suffix.size());
  EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix) << name;
  EXPECT_TRUE(isUtf8(name)) << name;
  EXPECT_NE(name, c.name);
}

// The hidden naming carries the writer's process number, so the expected prefix is built from this
// process's own.
const std::string pid = std::to_string(getpid());
const std::string e = "\xC3\xA9";  // two bytes

// Repeats whole strings, since the fill constructor of std::string repeats a single byte and would
// not do for a two-byte character.
std::string repeat(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The lengths sit at the limit. "justFits" is 247 + 4 bytes and reaches 255 with .tmp, so it stays
// uncut; "longestName" would reach 259 and must lose part of its stem. The leading x in
// "cutInsideCharacter" moves the two-byte characters to odd offsets, so that a cut made by bytes
// alone could split one. Long names are checked against 200 or so bytes of the stem, which leaves
// the exact place of the cut free.
INSTANTIATE_TEST_SUITE_P(
    Names, TemporaryNameTest,
    ::testing::Values(
        NameCase{"plain", "out.png", TemporaryName::suffix, "out.png.tmp", "out.png.tmp"},
        NameCase{"noExtension", "out", TemporaryName::suffix, "out.tmp", "out.tmp"},
        NameCase{"justFits", repeat("a", 247) + ".png", TemporaryName::suffix, repeat("a", 247) + ".png.tmp",
                 ".png.tmp"},
        NameCase{"longestName", repeat("a", 251) + ".png", TemporaryName::suffix, repeat("a", 200), ".png.tmp"},
        NameCase{"cutInsideCharacter", "x" + repeat(e, 125) + ".png", TemporaryName::suffix, "x" + repeat(e, 100),
                 ".png.tmp"},
        NameCase{"hidden", "talk.m4a", TemporaryName::hiddenUnique, ".talk.partial-" + pid + "-", ".m4a"},
        NameCase{"hiddenLong", repeat("b", 240) + ".m4a", TemporaryName::hiddenUnique, "." + repeat("b", 200), ".m4a"},
        NameCase{"hiddenLongUtf8", repeat(e, 124) + ".m4a", TemporaryName::hiddenUnique, "." + repeat(e, 100), ".m4a"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TemporaryNames, CutNamesStayApartAndUniqueNamesDiffer) {
  // The two names are 255 bytes long and differ in the last byte of the stem. Making room for .tmp
  // cuts that byte away, so the temporary needs something besides the shortened stem to tell them
  // apart.
  const std::string stem = std::string(250, 'c');
  EXPECT_NE(AtomicFile::temporaryName(stem + "1.png", TemporaryName::suffix, 255),
            AtomicFile::temporaryName(stem + "2.png", TemporaryName::suffix, 255));
  // Same name and same process, so the difference has to come from the call itself.
  EXPECT_NE(AtomicFile::temporaryName("a.m4a", TemporaryName::hiddenUnique, 255),
            AtomicFile::temporaryName("a.m4a", TemporaryName::hiddenUnique, 255));
}

TEST_F(AtomicFileTest, CommitReplacesTheTargetWhole) {
  const std::string target = path("out.bin");
  std::ofstream(target) << "old";
  // The second round starts from what the first one committed, so its old content is "written".
  for (const bool viaStream : {false, true}) {
    AtomicFile file(target);
    EXPECT_EQ(file.temporaryPath(), target + ".tmp");
    if (viaStream)
      std::fputs("streamed", file.stream());
    else
      file.write("written", 7);
    // Until the commit, readers of the target still see the previous content.
    EXPECT_EQ(contents(target), viaStream ? "written" : "old");
    // The test doesn't flush the stream, so commit has to push out what stdio still buffers before
    // the file takes the target's name.
    file.commit();
    EXPECT_EQ(contents(target), viaStream ? "streamed" : "written");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(AtomicFileTest, LongestNamesCanBeWrittenInBothNamings) {
  for (const auto naming : {TemporaryName::suffix, TemporaryName::hiddenUnique}) {
    // 251 + 4 = 255 bytes, the longest name common Linux file systems take, so adding to it
    // without a cut would fail with ENAMETOOLONG.
    const std::string name = std::string(251, 'n') + (naming == TemporaryName::suffix ? ".png" : ".m4a");
    AtomicFile file(path(name), naming);
    file.write("x", 1);
    file.commit();
    EXPECT_EQ(contents(path(name)), "x");
    fs::remove(path(name));
  }
  EXPECT_TRUE(entries().empty());
}

// What a refused target or temporary is; made in the test folder.
enum class Thing { folder, pipe, device, linkToFolder };

// Returns false with errno set when the node can't be made; a device node usually needs
// privileges, and the test is then skipped. The link gets a real folder to lead to, named with
// ".d", which is a second entry in the test folder.
bool make(Thing thing, const std::string& at) {
  switch (thing) {
    case Thing::folder:
      return fs::create_directory(at);
    case Thing::pipe:
      return ::mkfifo(at.c_str(), 0600) == 0;
    case Thing::device:
      return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    case Thing::linkToFolder:
      fs::create_directory(at + ".d");
      fs::create_symlink(at + ".d", at);
      return true;
  }
  return false;
}

// The type as symlink_status reports it, without following links, so a link to a folder counts as
// a symlink and not as a directory.
fs::file_type typeOf(Thing thing) {
  switch (thing) {
    case Thing::folder:
      return fs::file_type::directory;
    case Thing::pipe:
      return fs::file_type::fifo;
    case Thing::device:
      return fs::file_type::character;
    case Thing::linkToFolder:
      return fs::file_type::symlink;
  }
  return fs::file_type::none;
}

class RefusedThingTest : public AtomicFileTest, public ::testing::WithParamInterface<Thing> {};

// Puts the thing first at the target's place and then at the temporary's. Both must be refused
// when the object is constructed, and the thing must still be there afterwards, neither replaced
// nor removed.
TEST_P(RefusedThingTest, AsTargetOrTemporaryIsLeftAlone) {
  for (const bool asTemporary : {false, true}) {
    // Separate names for the two rounds, because the thing made in the first one stays in the
    // folder.
    const std::string target = path(asTemporary ? "t.png" : "x.png");
    const std::string taken = asTemporary ? target + ".tmp" : target;
    if (!make(GetParam(), taken)) GTEST_SKIP() << "cannot make the node here: " << std::strerror(errno);
    // Taken after the thing is made, so that the folder behind a link is counted as well.
    const auto before = entries();
    try {
      AtomicFile file(target);
      ADD_FAILURE() << "accepted " << taken;
    } catch (const FileError& error) {
      EXPECT_EQ(error.kind(), FileError::Kind::notOrdinaryFile) << error.what();
      // The error names the path that is in the way, which in the second round is the temporary
      // and not the requested target.
      EXPECT_EQ(error.path(), taken);
    }
    EXPECT_EQ(fs::symlink_status(taken).type(), typeOf(GetParam()));
    EXPECT_EQ(entries(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Things, RefusedThingTest,
                         ::testing::Values(Thing::folder, Thing::pipe, Thing::device, Thing::linkToFolder));

TEST_F(AtomicFileTest, PathsThatNameNoFileAreRefused) {
  // The name with a zero byte matters because a C call would stop there and write to "a" instead.
  for (const std::string& bad :
       {std::string(), path("sub/"), path("."), path(".."), path("a") + std::string(1, '\0') + "b", std::string("/")}) {
    try {
      AtomicFile file(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const FileError& error) {
      EXPECT_EQ(error.kind(), FileError::Kind::badPath) << bad;
    }
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicFileTest, EveryFailureRemovesTheTemporary) {
  // No folder to write in.
  try {
    AtomicFile file(path("missing/out.png"));
    ADD_FAILURE();
  } catch (const FileError& error) {
    EXPECT_EQ(error.kind(), FileError::Kind::create);
    // The errno of the failed call is kept, and the text is the temporary's path followed by the
    // system's message for it.
    EXPECT_EQ(error.error(), ENOENT);
    EXPECT_EQ(std::string(error.what()), path("missing/out.png.tmp") + ": No such file or directory");
  }
  // The target became a folder while the data was written.
  {
    AtomicFile file(path("late.png"));
    file.write("x", 1);
    // Made after the constructor has accepted the target, so commit has to look at the target
    // again.
    fs::create_directory(path("late.png"));
    try {
      file.commit();
      ADD_FAILURE();
    } catch (const FileError& error) {
      EXPECT_EQ(error.kind(), FileError::Kind::notOrdinaryFile);
    }
    EXPECT_TRUE(fs::is_directory(path("late.png")));
  }
  // Dropped before the commit.
  {
    // Leaving this scope without a commit runs the destructor, which has to remove the temporary.
    AtomicFile file(path("dropped.png"), TemporaryName::hiddenUnique);
    file.write("x", 1);
    EXPECT_TRUE(fs::exists(file.temporaryPath()));
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"late.png"});
}

// A write that cannot begin is found before any content is made, with the failure the write
// itself would meet, and a caller tells it by the target it asked for.
TEST_F(AtomicFileTest, ATryToBeginLeavesNothingAndTellsTheTarget) {
  std::ofstream(path("old.wav")) << "old";
  fs::create_directory(path("folder.wav"));
  fs::create_directory(path("blocked.png.tmp"));
  // Where the told text is filled in, it begins with the target as the caller gave it. The hidden
  // temporary's name holds a number the caller can't predict, so it must not appear there.
  const struct {
    std::string target;
    TemporaryName naming;
    std::string told;  // empty when the write can begin
  } cases[] = {
      {path("new.wav"), TemporaryName::hiddenUnique, ""},
      {path("old.wav"), TemporaryName::hiddenUnique, ""},
      {path("missing/out.wav"), TemporaryName::hiddenUnique, path("missing/out.wav") + ": No such file or directory"},
      {path("folder.wav"), TemporaryName::hiddenUnique, path("folder.wav") + ": Is a directory"},
      {path("old.wav/x.wav"), TemporaryName::suffix, path("old.wav/x.wav") + ": Not a directory"},
      // Something else in the temporary's place is named as the reason.
      {path("blocked.png"), TemporaryName::suffix,
       path("blocked.png") + ": " + path("blocked.png.tmp") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    std::string told;
    try {
      AtomicFile::tryBegin(c.target, c.naming);
    } catch (const FileError& error) {
      // Stays empty when nothing is thrown, which is what a case that can begin expects.
      told = error.forTarget(c.target);
    }
    EXPECT_EQ(told, c.told) << c.target;
  }
  // The trial leaves the folder as it was set up, without new.wav, and doesn't touch the content
  // of old.wav.
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocked.png.tmp", "folder.wav", "old.wav"}));
  EXPECT_EQ(contents(path("old.wav")), "old");
  // A full disk is the target's reason too, not the temporary's.
  EXPECT_EQ(FileError(FileError::Kind::write, path(".x.partial-1-0.wav"), ENOSPC).forTarget(path("x.wav")),
            path("x.wav") + ": No space left on device");
}

TEST_F(AtomicFileTest, LeftoverOfAKilledWriterIsReplaced) {
  // An ordinary file in the temporary's place is taken over, unlike the folders, pipes, devices
  // and links refused above; otherwise one killed writer would block the target for good.
  std::ofstream(path("out.png.tmp")) << "stale";
  AtomicFile file(path("out.png"));
  file.write("fresh", 5);
  file.commit();
  EXPECT_EQ(contents(path("out.png")), "fresh");
  EXPECT_EQ(entries(), std::vector<std::string>{"out.png"});
}

TEST_F(AtomicFileTest, AWriteRemovesTheHiddenTemporariesOfKilledWriters) {
  const pid_t dead = fork();
  ASSERT_GE(dead, 0);
  // _exit skips the exit handlers and stdio flushing that the child inherited from the test
  // program.
  if (dead == 0) ::_exit(0);
  // Until it is waited for, the ended child is a zombie that still occupies its process number, so
  // it would not yet count as gone.
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string d = std::to_string(dead), own = std::to_string(getpid()), parent = std::to_string(getppid());
  const auto make = [&](const std::string& name, int ageSeconds = 0) {
    std::ofstream(path(name)) << "partial";
    if (ageSeconds == 0) return;
    // Access and modification time are both set back, which makes the file look older than this
    // process.
    const timespec when[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), when, 0), 0);
  };
  // The flag says whether the sweep must remove the file. Names that stay miss the pattern in one
  // way each: not hidden, no number after ".partial-", or an overlong extension.
  struct Case {
    std::string name;
    int ageSeconds;
    bool stale;
  } cases[] = {
      {"..model.safetensors.partial-" + d + "-0.download", 0, true},  // the downloader's, its process gone
      {".lora.partial-" + d + "-3.safetensors", 0, true},             // a checkpoint writer's
      {".partial-" + d + "-1", 0, true},                              // an empty stem
      {".old.partial-" + own + "-7.png", 3600, true},  // this process's number, from before it started
      // Alive and older than it, but holding no lock on it: a number used again (PID 1 of a
      // container always runs), or a writer that was killed.
      {".live.partial-" + parent + "-1.png", 0, true},
      {".init.partial-1-0.png", 0, true},
      {"notes.tmp", 3600, false},
      {"a.partial-" + d + "-0", 0, false},  // not hidden
      {".x.partial-abc-0", 0, false},
      {".y.partial-" + d + "-0.averyveryverylongextension", 0, false},
  };
  for (const auto& c : cases) make(c.name, c.ageSeconds);
  // Matches the pattern and carries a dead process's number, but is a folder, so the sweep of
  // files must leave it.
  fs::create_directory(path(".folder.partial-" + d + "-0"));
  // A temporary another writer holds (one this process cannot see by its number) stays too.
  const std::string held = ".held.partial-" + d + "-0.bin";
  make(held);
  // An flock lock belongs to the open file and not to the process, so another open of the same
  // file finds it locked even from within this process.
  const int holder = ::open(path(held).c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  // Carries the same process number as the stale ".old" file above, so the number alone can't
  // decide which of the two is removed.
  AtomicFile writing(path("busy.png"), TemporaryName::hiddenUnique);  // this process, still writing
  AtomicFile file(path("out.png"));
  file.write("fresh", 5);
  file.commit();
  ::close(holder);
  std::vector<std::string> expected{"out.png", ".folder.partial-" + d + "-0", held,
                                    fs::path(writing.temporaryPath()).filename().string()};
  for (const auto& c : cases)
    if (!c.stale) expected.push_back(c.name);
  // The comparison below is by position, and entries() returns its names sorted.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(), expected);
}

using processending::Ending;

// Runs the same check for each way a process can end that kEndings lists.
class ProcessEndTest : public AtomicFileTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(ProcessEndTest, LeavesNoTemporary) {
  const std::string target = path("out.m4a");
  std::ofstream(target) << "kept";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child ends while its file is still uncommitted and in scope. endAs must not return here,
  // or the child would run on into the parent's checks.
  if (child == 0) {
    AtomicFile file(target, TemporaryName::hiddenUnique);
    file.write("partial", 7);
    processending::endAs(GetParam());
  }
  // Has to come before the folder is examined, since the temporary may rightly exist while the
  // child is still running.
  processending::expectEndedAs(child, GetParam());
  EXPECT_EQ(entries(), std::vector<std::string>{"out.m4a"});
  EXPECT_EQ(contents(target), "kept");
}

INSTANTIATE_TEST_SUITE_P(Endings, ProcessEndTest, processending::kEndings);

}  // namespace
