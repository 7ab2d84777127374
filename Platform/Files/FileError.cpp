#include "Platform/Files/FileError.h"

#include <cstring>

namespace platform::files {
namespace {

std::string reasonOf(FileError::Kind kind, int error) {
  if (error != 0) return std::strerror(error);
  switch (kind) {
    case FileError::Kind::badPath:
      return "not a file name";
    case FileError::Kind::notOrdinaryFile:
      return "exists and is not an ordinary file";
    default:
      return "failed";
  }
}

}  // namespace

FileError::FileError(Kind kind, std::string path, int error)
    : std::runtime_error(path + ": " + reasonOf(kind, error)), kind_(kind), path_(std::move(path)), error_(error) {}

std::string FileError::reason() const { return reasonOf(kind_, error_); }

}  // namespace platform::files
