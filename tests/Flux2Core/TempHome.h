/*
 * Gives a test its own environment values and folders: ScopedEnv sets or clears one variable for
 * its lifetime, freshDir hands out an empty folder, and writeFile fills it, creating parents as
 * needed.
 */
#pragma once
// A temporary HOME and caches folder for tests of model locations; restored afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace flux2test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied, because a later setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path freshDir(const std::string& name) {
  // The pid keeps test processes that run at the same time out of each other's folders.
  auto dir = std::filesystem::path(::testing::TempDir()) / ("flux2-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace flux2test
