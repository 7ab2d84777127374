#pragma once
// Zip archives whose members are stored uncompressed, as PyTorch writes its checkpoint files: the
// reader lists the members of a mapped file (zip64 included) and points at their bytes in place;
// the writer makes such archives for the tests.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/Checkpoints/MappedFile.h"

namespace checkpoints {

class ZipReader {
 public:
  struct Member {
    uint64_t offset = 0;  // of the data in the file
    uint64_t size = 0;
  };
  // Throws ConversionError::badFile for a file that is not a zip archive or holds compressed members.
  explicit ZipReader(std::shared_ptr<const MappedFile> file);
  const std::map<std::string, Member>& members() const { return members_; }
  bool has(const std::string& name) const { return members_.count(name) != 0; }
  const Member& member(const std::string& name) const;  // throws ConversionError::badFile when absent
  const unsigned char* bytes(const Member& m) const { return file_->data() + m.offset; }
  const std::shared_ptr<const MappedFile>& file() const { return file_; }

 private:
  std::shared_ptr<const MappedFile> file_;
  std::map<std::string, Member> members_;
};

// Builds an archive of stored members in memory and writes it out.
class ZipWriter {
 public:
  // Member data starts on a 64-byte boundary, as in PyTorch's files.
  void add(const std::string& name, const std::string& bytes);
  void write(const std::string& path) const;  // throws std::runtime_error

 private:
  struct Entry {
    std::string name;
    uint64_t offset;
    uint32_t crc;
    uint64_t size;
  };
  std::string data_;
  std::vector<Entry> entries_;
};

uint32_t crc32(const std::string& bytes);

}  // namespace checkpoints
