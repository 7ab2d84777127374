#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform::files {

// How the temporary beside the target is named. Either name is shortened to fit the folder's
// file-name limit: the stem is cut (at a character boundary, with a hash of the whole name so
// that cut names stay apart) while the folder and the extension stay.
enum class TemporaryName {
  // "<name>.tmp". A leftover ordinary file of that name (from a killed writer) is replaced.
  suffix,
  // ".<stem>.partial-<pid>-<n><extension>": hidden, unique per write, the extension last.
  hiddenUnique,
};

// Writes a file whole or not at all: the bytes go to a temporary file beside the target,
// created exclusively, which commit() renames over the target, so a reader sees the complete
// old file or the complete new one. A target (and a temporary) that exists and is not an
// ordinary file (a folder, a device node, a named pipe) is refused and left alone; so is a
// path that names no file. The temporary is removed on every failure, when the object is
// dropped uncommitted, and at process exit and on SIGTERM, SIGINT and SIGHUP (see
// LiveTemporaries); hidden temporaries that a killed writer left are removed by the next write
// into their folder (see StaleTemporaries). No folder is created.
//
// Writers that stream bytes use write(); writers that want a C stream (libpng, libjpeg) use
// stream(); others (FFmpeg's I/O) use descriptor(), which is open for reading, writing and
// seeking. Every failure throws FileError.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target, TemporaryName naming = TemporaryName::suffix);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::string& target() const { return target_; }
  const std::string& temporaryPath() const { return temporary_; }

  int descriptor() const { return descriptor_; }
  // A buffered stream on the descriptor, made on first use and owned by this object.
  FILE* stream();
  void write(const void* data, size_t size);

  // Flushes the data to the disk, closes the temporary and renames it over the target, which
  // is checked once more first. Throws FileError (write, notOrdinaryFile or replace); the
  // temporary is then removed and the target is as it was.
  void commit();
  // Removes the temporary now; the object is then spent.
  void abandon() noexcept;

  // Throws FileError (badPath or notOrdinaryFile) unless `path` names a file that is absent or
  // an ordinary file (a link to one counts).
  static void checkTarget(const std::string& path);
  // Makes and removes the temporary that a write to `target` begins with, so that a write which
  // cannot even begin (a folder missing or not writable, a target that is not an ordinary file)
  // fails with its FileError before any work is spent on the content. Leaves nothing behind.
  static void tryBegin(const std::string& target, TemporaryName naming = TemporaryName::suffix);
  // The temporary's name (no folder) for a target's file name under a name limit in bytes.
  static std::string temporaryName(const std::string& name, TemporaryName naming, size_t nameMax);

 private:
  void closeDescriptor() noexcept;

  std::string target_;
  std::string temporary_;
  int descriptor_ = -1;
  FILE* stream_ = nullptr;
  bool spent_ = false;
};

}  // namespace platform::files
