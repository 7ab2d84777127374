// The files that arrays are mapped from, changed under the mapping: cut short (a read past the new
// end reads zeros instead of ending the process), written in place, replaced; each told once.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "tests/Support/ThrownError.h"

namespace tensor {
namespace {

std::string tempPath(const std::string& name) {
  return SV_BINARY_DIR "/file-mapping-" + std::to_string(::getpid()) + "-" + name;
}

// Two tensors of 256 KiB each, "a" of ones then "b" of twos: "b" lies wholly past half the file.
std::string writeWeights(const std::string& name) {
  const std::string path = tempPath(name);
  io::saveSafetensors(path, {{"a", ones({65536})}, {"b", full({65536}, 2.0f)}});
  return path;
}

float sumOf(const Array& a) { return sum(a).item<float>(); }

TEST(FileMappings, AFileCutShortUnderItsMappingReadsZerosAndIsTold) {
  const std::string path = writeWeights("cut.safetensors");
  {
    const io::SafetensorsFile file = io::loadSafetensors(path);
    EXPECT_FLOAT_EQ(sumOf(file.arrays.at("b")), 131072.0f);
    EXPECT_FALSE(io::changedMappedFile());
    EXPECT_FALSE(io::mappedFilesChanged());
    // What `cp new.safetensors model.safetensors` does first: the file is emptied in place.
    std::filesystem::resize_file(path, 4096);
    EXPECT_FLOAT_EQ(sumOf(file.arrays.at("b")), 0.0f);  // past the end: zeros, no SIGBUS
    // Written back to its old length, it is still the read that met its end. Told once.
    std::filesystem::resize_file(path, 600000);
    EXPECT_EQ(io::changedMappedFile(), path + " changed size while it was read");
    EXPECT_FALSE(io::changedMappedFile());
    EXPECT_FALSE(io::mappedFilesChanged());
  }
  // Thrown by the check, for the work that reads it.
  const io::SafetensorsFile again = io::loadSafetensors(writeWeights("cut.safetensors"));
  std::filesystem::resize_file(path, 100);
  EXPECT_EQ(testsupport::thrownKind<tensor::TensorError>([&] { io::checkMappedFiles(); }),
            tensor::TensorError::Kind::mappedFileChanged);
  EXPECT_NO_THROW(io::checkMappedFiles());
  std::filesystem::remove(path);
}

// The threads of a product meet the cut together: one maps the zeros, the others read them once it
// has, and none ends the process.
TEST(FileMappings, ThreadsThatMeetTheCutAtOnceAllReadZeros) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    const std::string path = writeWeights("threads.safetensors");
    const io::SafetensorsFile file = io::loadSafetensors(path);
    const auto* b = static_cast<const volatile float*>(file.arrays.at("b").rawData());
    std::filesystem::resize_file(path, 4096);
    std::atomic<int> ready{0};
    std::atomic<int> nonzero{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        if (b[t * 1024] != 0.0f) nonzero.fetch_add(1);
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(nonzero.load(), 0);
    EXPECT_EQ(io::changedMappedFile(), path + " changed size while it was read");
    std::filesystem::remove(path);
  }
}

TEST(FileMappings, AFileWrittenOrReplacedSinceItWasMappedIsTold) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    std::optional<std::string> changed;  // after the path
  } cases[] = {
      {"written in place, as long as before",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "\0\0\0\0", 4, 300000), 4);
         const timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 10, 0}};
         ::futimens(fd, later);
         ::close(fd);
       },
       " changed while it was read"},
      // The mapping still holds the old file whole: no failure for the work reading it, and the
      // models over it are loaded again once.
      {"replaced by another file renamed over it",
       [](const std::string& path) { std::filesystem::rename(writeWeights("other.safetensors"), path); }, std::nullopt},
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }, std::nullopt},
      // As a converter's unpacked scratch copy goes while its mapping is read.
      {"removed, then cut short by a process that holds it open",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         std::filesystem::remove(path);
         ASSERT_EQ(::ftruncate(fd, 4096), 0);
         ::close(fd);
       },
       " changed size while it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeWeights("changed.safetensors");
    const io::SafetensorsFile file = io::loadSafetensors(path);
    c.change(path);
    if (!c.changed) {
      EXPECT_FLOAT_EQ(sumOf(file.arrays.at("b")), 131072.0f);
    }
    EXPECT_EQ(io::changedMappedFile(), c.changed ? std::optional(path + *c.changed) : std::nullopt);
    EXPECT_EQ(io::mappedFilesChanged(), !c.changed);  // what the line above told is told once
    EXPECT_FALSE(io::mappedFilesChanged());
    std::filesystem::remove(path);
  }
}

// The guard takes only faults inside the mappings it knows: any other SIGBUS goes to the action
// before it and ends the process as before, one of a mapping of somebody else's and one that is
// sent. Under ThreadSanitizer that action is its own report of the fault.
TEST(FileMappings, OtherBusErrorsStillEndTheProcess) {
  const std::string path = writeWeights("guarded.safetensors");
  const io::SafetensorsFile file = io::loadSafetensors(path);  // the guard is in place
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_THREAD__)
  const auto asBefore = ::testing::ExitedWithCode(66);
  const char* const said = "ThreadSanitizer: BUS";
#else
  const auto asBefore = ::testing::KilledBySignal(SIGBUS);
  const char* const said = "";
#endif
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_RDONLY);
        auto* bytes = static_cast<volatile const char*>(::mmap(nullptr, 1 << 20, PROT_READ, MAP_PRIVATE, fd, 0));
        ::ftruncate(::open(path.c_str(), O_WRONLY), 0);
        std::_Exit(bytes[600000]);
      },
      asBefore, said);
  EXPECT_EXIT(
      {
        ::raise(SIGBUS);
        std::_Exit(0);
      },
      asBefore, said);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tensor
