#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace audio {

// What one background transfer is for, kept as its task's description (compact JSON) so that
// every event of the task carries what is needed to check it and put it in place.
struct BackgroundTransferItem {
  std::string label;        // model id "/" repository path, for messages
  std::string destination;  // the staging file of a range, the file of a whole transfer; the group key
  std::optional<std::string> sidecar;
  int64_t expectedSize = 0;  // of the whole file
  int64_t chunkCount = 1;
  std::optional<int64_t> chunkIndex;
  std::optional<int64_t> rangeStart;
  std::optional<int64_t> rangeEnd;  // inclusive

  bool operator==(const BackgroundTransferItem&) const = default;

  int64_t slot() const { return chunkIndex.value_or(0); }
  bool ranged() const { return rangeStart && rangeEnd; }
  int64_t expectedLength() const { return ranged() ? *rangeEnd - *rangeStart + 1 : expectedSize; }

  // Throws when the item cannot be written as UTF-8 JSON.
  std::string encoded() const;
  static std::optional<BackgroundTransferItem> decoded(const std::optional<std::string>& description);
};

}  // namespace audio
