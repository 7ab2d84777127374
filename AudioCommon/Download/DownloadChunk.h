#pragma once

#include <cstdint>
#include <vector>

namespace audio {

// One byte range of a file fetched in pieces; `end` is inclusive.
struct DownloadChunk {
  int64_t index = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t length() const { return end - start + 1; }
  bool operator==(const DownloadChunk&) const = default;
};

// Ranges of `chunkBytes` that tile a file of `fileSize` bytes (the last one holds the rest);
// empty when either is below 1.
std::vector<DownloadChunk> makeDownloadChunks(int64_t fileSize, int64_t chunkBytes);

}  // namespace audio
