#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace audio {

// Writes the ranges of one file, in any order and from any thread, into a staging file created at
// full length, and records in a sidecar (rewritten atomically after every chunk) which ranges are
// on disk, so that a later run resumes with the missing ones. The sidecar is a JSON array of
// chunk indices, or, once the file's version is known, {"chunks": [...], "version": "..."}: ranges
// of two versions of a file never make one.
class ChunkedFileWriter {
 public:
  // Resumes a staging file of exactly `totalSize` bytes with the chunks its sidecar records, or
  // starts a fresh one. A `version` given (the listing's digest, say) is resumed only when the
  // sidecar records the same one, or no chunk at all. Throws DownloadError::failedToDownload when the file cannot be
  // made.
  ChunkedFileWriter(const std::filesystem::path& destination, const std::filesystem::path& sidecar, int64_t totalSize,
                    int64_t chunkCount, const std::optional<std::string>& version = std::nullopt);
  ~ChunkedFileWriter();
  ChunkedFileWriter(const ChunkedFileWriter&) = delete;
  ChunkedFileWriter& operator=(const ChunkedFileWriter&) = delete;

  bool resumedExistingFile() const { return resumedExistingFile_; }
  std::set<int64_t> completed() const;
  // The version the chunks on disk belong to, when known.
  std::optional<std::string> version() const;
  // Records the version of the chunks that follow when none is known yet.
  void adoptVersion(const std::string& version);

  // Throws DownloadError after close(), the file system's error (std::system_error) otherwise.
  void write(const std::string& bytes, int64_t offset, int64_t chunkIndex);
  // Flushes to storage and closes; a second call does nothing.
  void close();

  // The indices in a sidecar below `chunkCount`; empty when it is missing or not an integer array.
  static std::set<int64_t> readSidecar(const std::filesystem::path& sidecar, int64_t chunkCount);

 private:
  struct Record {
    std::set<int64_t> chunks;
    std::optional<std::string> version;
  };
  static Record readRecord(const std::filesystem::path& sidecar, int64_t chunkCount);
  void writeSidecar() const;

  bool resumedExistingFile_ = false;
  mutable std::mutex lock_;
  int fd_ = -1;
  std::filesystem::path sidecar_;
  int64_t chunkCount_;
  std::set<int64_t> completed_;
  std::optional<std::string> version_;
  bool closed_ = false;
};

}  // namespace audio
