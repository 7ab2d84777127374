/*
 * Opens real paths through InputFile and checks what comes back. The fixture gives each test an
 * empty folder and removes it afterwards. One test walks a table of path kinds and compares both
 * ways of opening, the throwing constructor and tryOpen, with the expected refusal; the other
 * reads one binary file through the text helpers, direct reads, the stream and the C stream, and
 * compares the results with the bytes written.
 */
#include "Platform/Files/InputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Platform/Files/FileError.h"

using platform::files::FileError;
using platform::files::InputFile;
namespace fs = std::filesystem;

namespace {

class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folder.
    folder = fs::path(::testing::TempDir()) / ("input-file-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed before TearDown may have left a folder of the same name.
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string path(const std::string& name) const { return (folder / name).string(); }

  fs::path folder;
};

// Every kind of path an input can name: only ordinary files open, and nothing waits for a writer
// or reads without end.
TEST_F(InputFileTest, OnlyOrdinaryFilesOpen) {
  std::ofstream(path("plain")) << "contents";
  fs::create_symlink(path("plain"), path("link"));
  fs::create_symlink(path("absent"), path("dangling"));
  fs::create_directory(path("folder"));
  // Nothing opens the pipe for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = path("socket");
  // sun_path is a short fixed array; the strict comparison leaves room for the ending zero that
  // strcpy writes. Under a long temporary folder the socket case is left out.
  const bool haveSocket = socketPath.size() < sizeof address.sun_path;
  if (haveSocket) {
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  struct Case {
    std::string path;
    std::optional<FileError::Kind> refusal;  // none: opens
    int error = 0;                           // the system error of a refusal
  };
  std::vector<Case> cases = {
      {path("plain"), std::nullopt},
      {path("link"), std::nullopt},
      {path("absent"), FileError::Kind::open, ENOENT},
      {path("dangling"), FileError::Kind::open, ENOENT},
      {path("folder"), FileError::Kind::notOrdinaryFile, EISDIR},
      {path("pipe"), FileError::Kind::notOrdinaryFile},
      {"/dev/zero", FileError::Kind::notOrdinaryFile},
      {path("plain") + "/below", FileError::Kind::open, ENOTDIR},
      {"", FileError::Kind::badPath},
      {std::string("plain\0x", 7), FileError::Kind::badPath},
  };
  // Opening a socket's path fails in the system call itself, so the expected kind is open with
  // ENXIO, not notOrdinaryFile.
  if (haveSocket) cases.push_back({socketPath, FileError::Kind::open, ENXIO});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(InputFile::tryOpen(c.path).has_value(), !c.refusal);
    try {
      InputFile file(c.path);
      EXPECT_FALSE(c.refusal) << "opened";
      EXPECT_EQ(file.readRest(), "contents");
    } catch (const FileError& e) {
      // An exception for a path that should open ends the test here, before the empty refusal is
      // dereferenced.
      ASSERT_TRUE(c.refusal) << e.what();
      EXPECT_EQ(e.kind(), *c.refusal);
      EXPECT_EQ(e.error(), c.error) << e.what();
    }
  }
  ::close(listener);
}

TEST_F(InputFileTest, EveryWayOfReadingSeesTheWholeFile) {
  std::string bytes;
  // As 7 is odd, i * 7 runs through all 256 byte values, zero included, so a reader that stops at
  // a zero byte is found out.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
  std::ofstream(path("data"), std::ios::binary) << bytes;

  EXPECT_EQ(InputFile::readText(path("data")), bytes);
  EXPECT_EQ(InputFile::tryReadText(path("missing")), std::nullopt);
  EXPECT_THROW(InputFile::readText(path("missing")), FileError);
  {
    InputFile file(path("data"));
    EXPECT_EQ(file.size(), bytes.size());
    char head[10];
    EXPECT_EQ(file.read(head, sizeof head), sizeof head);
    EXPECT_EQ(std::string(head, sizeof head), bytes.substr(0, 10));
    // readRest goes on where read stopped, after the first 10 bytes.
    EXPECT_EQ(file.readRest(), bytes.substr(10));
    EXPECT_EQ(file.read(head, sizeof head), 0u);  // at the end
  }
  {
    // The stream seeks and tells like a file stream, across its buffer.
    InputFile file(path("data"));
    std::istream& in = file.stream();
    std::string part(100000, '\0');
    ASSERT_TRUE(in.read(part.data(), static_cast<std::streamsize>(part.size())));
    EXPECT_EQ(part, bytes.substr(0, 100000));
    EXPECT_EQ(static_cast<int64_t>(in.tellg()), 100000);
    in.seekg(-5, std::ios::cur);
    // From 100000 five back is 99995. get() returns the byte as an unsigned value, hence the cast
    // of a char that may be negative.
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[99995]));
    in.seekg(0, std::ios::end);
    EXPECT_EQ(static_cast<uint64_t>(in.tellg()), bytes.size());
    in.seekg(7);
    EXPECT_EQ(in.get(), static_cast<unsigned char>(bytes[7]));
    in.seekg(0, std::ios::end);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  }
  {
    InputFile file(path("data"));
    FILE* c = file.cStream();
    // One byte more than the file holds: the short count then shows that fread met the end at the
    // right place.
    std::string all(bytes.size() + 1, '\0');
    EXPECT_EQ(std::fread(all.data(), 1, all.size(), c), bytes.size());
    all.resize(bytes.size());
    EXPECT_EQ(all, bytes);
  }
  {
    // A released descriptor is the caller's; the file object no longer closes it.
    InputFile file(path("data"));
    const int descriptor = file.release();
    EXPECT_GE(descriptor, 0);
    EXPECT_EQ(file.descriptor(), -1);
    EXPECT_EQ(::close(descriptor), 0);
  }
  // A file whose size says 0 while it holds text (the system's status files) is read whole.
  EXPECT_NE(InputFile::readText("/proc/self/status").find("Name:"), std::string::npos);
}

}  // namespace
