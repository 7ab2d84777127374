#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <string>

namespace platform::files {

// A file opened for reading: the one way the engines, libraries and tools open an input file.
// Only an ordinary file (or a link to one) is opened. The file is opened without waiting and then
// checked, so a path naming a named pipe, a device, a socket or a folder is refused at once: such
// a file could hold a request forever waiting for a writer, or hand it endless bytes.
//
// Readers that take bytes use read() or readRest(), stream readers stream(), C libraries that
// read a FILE* cStream(), and those that map or hand the descriptor on descriptor() or release().
// Use one of them per object. Every failure throws FileError.
class InputFile {
 public:
  // Throws FileError: badPath (empty or holding a NUL), open (with the system's reason: missing,
  // no permission) or notOrdinaryFile.
  explicit InputFile(const std::string& path);
  // None where the constructor would throw.
  static std::optional<InputFile> tryOpen(const std::string& path);
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }
  int descriptor() const { return descriptor_; }
  // The size when the file was opened, in bytes.
  uint64_t size() const { return size_; }

  // Reads up to `size` bytes at the current position; fewer only at the end of the file. Throws
  // FileError (read).
  size_t read(void* data, size_t size);
  // Everything from the current position to the end of the file.
  std::string readRest();
  // A buffered, seekable stream over the file, made on first use and owned by this object. A
  // failed read sets the stream's bad bit.
  std::istream& stream();
  // A C stream over the file, made on first use and owned by this object.
  FILE* cStream();
  // Hands the descriptor to the caller, who closes it; the object is then spent.
  int release();

  // The whole file.
  static std::string readText(const std::string& path);
  static std::optional<std::string> tryReadText(const std::string& path);

 private:
  struct Streams;
  InputFile() = default;
  void close() noexcept;

  std::string path_;
  int descriptor_ = -1;
  uint64_t size_ = 0;
  std::unique_ptr<Streams> streams_;
};

}  // namespace platform::files
