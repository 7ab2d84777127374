#pragma once

#include <stdexcept>
#include <string>

namespace platform::files {

// Why a file could not be written or read. The text is "<path>: <reason>", the reason being the
// system's own where there is one.
class FileError : public std::runtime_error {
 public:
  enum class Kind {
    badPath,          // empty, holds a NUL, or names a folder ("/", "x/", "x/..")
    notOrdinaryFile,  // the target, the temporary or an input exists and is not an ordinary file
    create,           // the temporary file cannot be created (missing folder, no permission)
    write,            // writing, flushing or closing the temporary failed (full disk)
    replace,          // the final rename over the target failed
    notFolder,        // the target of a folder written whole exists and is not a folder
    open,             // an input file cannot be opened (missing, no permission)
    read,             // reading an input file failed
  };

  FileError(Kind kind, std::string path, int error);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The system error number, 0 when the refusal is this library's own.
  int error() const { return error_; }
  // The reason alone, without the path.
  std::string reason() const;
  // The failure of a write to `target` as its caller tells it: "<target>: <reason>", the
  // temporary beside the target named only when something else holds the temporary's name.
  std::string forTarget(const std::string& target) const;

 private:
  Kind kind_;
  std::string path_;
  int error_;
};

}  // namespace platform::files
