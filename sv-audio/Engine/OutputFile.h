#pragma once

#include <string>

namespace svaudio {

// A temporary file beside a target path, renamed over the target on commit() and removed when
// dropped uncommitted.
class OutputFile {
 public:
  explicit OutputFile(std::string target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& temporaryPath() const { return temporary_; }
  // Throws std::system_error when the rename fails (the temporary file is then removed).
  void commit();

 private:
  std::string target_;
  std::string temporary_;
  bool committed_ = false;
};

}  // namespace svaudio
