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
    case FileError::Kind::notFolder:
      return "exists and is not a folder";
    default:
      return "failed";
  }
}

// A NUL in a path would end the text early.
std::string shown(const std::string& path) {
  std::string text;
  for (const char c : path) {
    if (c == '\0')
      text += "\\0";
    else
      text.push_back(c);
  }
  return text;
}

}  // namespace

FileError::FileError(Kind kind, std::string path, int error)
    : std::runtime_error(shown(path) + ": " + reasonOf(kind, error)),
      kind_(kind),
      path_(std::move(path)),
      error_(error) {}

std::string FileError::reason() const { return reasonOf(kind_, error_); }

std::string FileError::forTarget(const std::string& target) const {
  // A missing folder, a refused permission or a full disk is the target's as much as the
  // temporary's; a folder or a device in the temporary's place is not.
  if (kind_ == Kind::notOrdinaryFile && path_ != target) return shown(target) + ": " + what();
  return shown(target) + ": " + reason();
}

}  // namespace platform::files
