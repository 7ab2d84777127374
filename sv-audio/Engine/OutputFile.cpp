/*
 * The constructor only composes a name, leaving file creation to whoever writes to it; commit()
 * and the destructor share one flag that settles who disposes of the temporary.
 */
#include "sv-audio/Engine/OutputFile.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace svaudio {

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path path(target_);
  // The extension stays last, so writers that pick a container by name see the target's.
  const std::string name = "." + path.stem().string() + ".partial-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter++) + path.extension().string();
  // In process 42 the first target "/a/out.wav" gives "/a/.out.partial-42-0.wav", in the same
  // folder so that the rename stays within one file system.
  temporary_ = (path.parent_path() / name).string();
}

OutputFile::~OutputFile() {
  if (!committed_) std::remove(temporary_.c_str());
}

void OutputFile::commit() {
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    // Saved first, since std::remove may overwrite errno.
    const int error = errno;
    std::remove(temporary_.c_str());
    committed_ = true;
    throw std::system_error(error, std::generic_category(), target_);
  }
  committed_ = true;
}

}  // namespace svaudio
