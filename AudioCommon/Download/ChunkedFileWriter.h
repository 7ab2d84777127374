#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace audio {

// Writes the ranges of one file, in any order and from any thread, into a staging file created at
// full length, and records in a sidecar (a JSON array of chunk indices, rewritten atomically after
// every chunk) which ranges are on disk, so that a later run resumes with the missing ones.
class ChunkedFileWriter {
 public:
  // Resumes a staging file of exactly `totalSize` bytes with the chunks its sidecar records, or
  // starts a fresh one. Throws DownloadError::failedToDownload when the file cannot be made.
  ChunkedFileWriter(const std::filesystem::path& destination, const std::filesystem::path& sidecar, int64_t totalSize,
                    int64_t chunkCount);
  ~ChunkedFileWriter();
  ChunkedFileWriter(const ChunkedFileWriter&) = delete;
  ChunkedFileWriter& operator=(const ChunkedFileWriter&) = delete;

  bool resumedExistingFile() const { return resumedExistingFile_; }
  std::set<int64_t> completed() const;

  // Throws DownloadError after close(), the file system's error (std::system_error) otherwise.
  void write(const std::string& bytes, int64_t offset, int64_t chunkIndex);
  // Flushes to storage and closes; a second call does nothing.
  void close();

  // The indices in a sidecar below `chunkCount`; empty when it is missing or not an integer array.
  static std::set<int64_t> readSidecar(const std::filesystem::path& sidecar, int64_t chunkCount);

 private:
  void writeSidecar() const;

  bool resumedExistingFile_ = false;
  mutable std::mutex lock_;
  int fd_ = -1;
  std::filesystem::path sidecar_;
  int64_t chunkCount_;
  std::set<int64_t> completed_;
  bool closed_ = false;
};

}  // namespace audio
