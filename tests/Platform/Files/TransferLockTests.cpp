#include "Platform/Files/TransferLock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/Files/FileError.h"

namespace fs = std::filesystem;

namespace {

// A shared models folder (mode 1777) holding the lock file that another user's killed worker left
// (0644, theirs). The lock is taken by a process of another user: "nobody" when the test runs as
// root, which may write any file; else this user, to whom a read-only file of their own is as
// closed to writing.
TEST(TransferLock, AnotherUsersLeftLockFileDoesNotRefuseTheLock) {
  const fs::path shared = fs::path(::testing::TempDir()) / ("transfer-lock-" + std::to_string(::getpid()));
  fs::remove_all(shared);
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path lock = shared / ".hub-download.lock";
  std::ofstream(lock).put('\0');
  ASSERT_EQ(::chmod(lock.c_str(), ::geteuid() == 0 ? 0644 : 0444), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      platform::files::TransferLock held(lock, [] { ::_exit(2); });  // nobody holds it: no wait
    } catch (const platform::files::FileError&) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: refused, 2: waited, 3: could not become another user";
  fs::remove_all(shared);
}

}  // namespace
