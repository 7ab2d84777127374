/*
 * Finds and fills cached results in a short list ordered from least to most recently used. A
 * lookup and an update both scan for the key and move the entry they touch to the back, which
 * leaves the front as the one to evict. The store methods share one update path and set one field
 * each, so the two results of a recording can arrive in either order.
 */
#include "Qwen3TTS/ReferenceAudioCache.h"

#include <cstring>

namespace qwen3tts {

namespace {

// FNV-1a over 64 bits, fed with the count and then every sample's bit pattern.
struct Hasher {
  uint64_t state = 14695981039346656037ull;
  void feed(const void* data, size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Unsigned multiplication wraps modulo 2^64, which the hash relies on.
    for (size_t i = 0; i < n; ++i) state = (state ^ bytes[i]) * 1099511628211ull;
  }
};

}  // namespace

// Hashes bits, not values, so 0.0f and -0.0f give different keys.
uint64_t ReferenceAudioCache::hash(const std::vector<float>& samples) {
  Hasher h;
  const int64_t count = int64_t(samples.size());
  h.feed(&count, sizeof count);
  h.feed(samples.data(), samples.size() * sizeof(float));
  return h.state;
}

// A hit changes the order of the list, so even a lookup counts as a write.
std::optional<ReferenceAudioCache::Entry> ReferenceAudioCache::entry(const std::vector<float>& audio,
                                                                     int64_t sampleRate) {
  const uint64_t key = hash(audio);
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key == key && entries[i].sampleRate == sampleRate) {
      // Copied first, because the erase destroys this slot.
      Entry found = entries[i];
      entries.erase(entries.begin() + long(i));
      entries.push_back(found);
      return found;
    }
  return std::nullopt;
}

void ReferenceAudioCache::upsert(const std::vector<float>& audio, int64_t sampleRate,
                                 const std::function<void(Entry&)>& update) {
  const uint64_t key = hash(audio);
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key == key && entries[i].sampleRate == sampleRate) {
      Entry found = entries[i];
      entries.erase(entries.begin() + long(i));
      // The update works on the existing entry, so a field it does not set survives.
      update(found);
      entries.push_back(found);
      return;
    }
  Entry fresh;
  fresh.key = key;
  fresh.sampleRate = sampleRate;
  update(fresh);
  // Only a new key evicts: at capacity 4, a fifth recording drops the one unused for longest.
  if (int64_t(entries.size()) >= capacity) entries.erase(entries.begin());
  entries.push_back(fresh);
}

void ReferenceAudioCache::storeSpeakerEmbed(const tensor::Array& embed, const std::vector<float>& audio,
                                            int64_t sampleRate) {
  upsert(audio, sampleRate, [&](Entry& e) { e.speakerEmbed = embed; });
}

void ReferenceAudioCache::storeCodecRefCodes(const tensor::Array& codes, const std::vector<float>& audio,
                                             int64_t sampleRate) {
  upsert(audio, sampleRate, [&](Entry& e) { e.codecRefCodes = codes; });
}

}  // namespace qwen3tts
