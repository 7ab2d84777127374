/*
 * Cuts a file into consecutive byte ranges, numbered from 0.
 */
#include "AudioCommon/Download/DownloadChunk.h"

#include <algorithm>

namespace audio {

std::vector<DownloadChunk> makeDownloadChunks(int64_t fileSize, int64_t chunkBytes) {
  std::vector<DownloadChunk> plan;
  if (fileSize < 1 || chunkBytes < 1) return plan;
  for (int64_t start = 0, index = 0; start < fileSize; ++index) {
    // Capped at the last byte: 10 bytes in chunks of 4 give 0-3, 4-7 and 8-9.
    const int64_t end = std::min(start + chunkBytes - 1, fileSize - 1);
    plan.push_back({index, start, end});
    start = end + 1;
  }
  return plan;
}

}  // namespace audio
