#pragma once
// Speaker embeddings and codec codes of the most recently used reference recordings (at most four),
// keyed by a hash of the samples' bit patterns and their sample rate.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Tensor/Array.h"

namespace qwen3tts {

class ReferenceAudioCache {
 public:
  struct Entry {
    uint64_t key = 0;
    int64_t sampleRate = 0;
    std::optional<tensor::Array> speakerEmbed;
    std::optional<tensor::Array> codecRefCodes;
  };

  static uint64_t hash(const std::vector<float>& samples);

  // A hit becomes the most recently used entry.
  std::optional<Entry> entry(const std::vector<float>& audio, int64_t sampleRate);
  void upsert(const std::vector<float>& audio, int64_t sampleRate, const std::function<void(Entry&)>& update);
  void storeSpeakerEmbed(const tensor::Array& embed, const std::vector<float>& audio, int64_t sampleRate);
  void storeCodecRefCodes(const tensor::Array& codes, const std::vector<float>& audio, int64_t sampleRate);
  void clear() { entries.clear(); }

  std::vector<Entry> entries;  // least recently used first
  int64_t capacity = 4;
};

}  // namespace qwen3tts
