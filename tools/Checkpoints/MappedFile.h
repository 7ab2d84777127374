#pragma once
// A whole file mapped read-only into memory; shared so that arrays over it keep it alive.
#include <cstddef>
#include <memory>
#include <string>

namespace checkpoints {

class MappedFile {
 public:
  // Throws ConversionError::badFile when the file cannot be opened or mapped.
  static std::shared_ptr<const MappedFile> open(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  MappedFile() = default;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  std::string path_;
};

}  // namespace checkpoints
