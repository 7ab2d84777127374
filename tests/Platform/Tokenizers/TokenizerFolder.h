/*
 * Each object creates a directory of its own, write() puts files into it byte for byte, with JSON
 * dumped to text first, and the destructor deletes the whole tree.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

// A temporary model folder holding the given tokenizer files; removed at the end of the test.
class TokenizerFolder {
 public:
  TokenizerFolder() {
    static std::atomic<int> counter{0};
    // The process id separates test programs that run side by side, and the atomic counter
    // separates folders within one program.
    path_ = std::filesystem::temp_directory_path() /
            ("tokenizer-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TokenizerFolder() {
    // With an error code remove_all reports failure without throwing, which would end the program
    // from a destructor.
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  // A copy would delete the directory while the first object still uses it.
  TokenizerFolder(const TokenizerFolder&) = delete;
  TokenizerFolder& operator=(const TokenizerFolder&) = delete;

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }
  void write(const std::string& name, const nlohmann::json& content) const { write(name, content.dump()); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
