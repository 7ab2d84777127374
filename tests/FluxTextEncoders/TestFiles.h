#pragma once
// Small file fixtures for the text-encoder tests: a fresh temporary folder per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fluxtext::testfiles {

inline std::filesystem::path freshTempDir(const std::string& name) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("fluxtext-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace fluxtext::testfiles
