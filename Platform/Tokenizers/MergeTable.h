/*
 * Maps a pair of token ids to its merge by packing both ids into one 64-bit key and probing
 * linearly from the key's hash. insert keeps at least half of the slots empty, so the probe loops
 * of insert and find end at an empty slot. The capacity is a power of two, which lets mask_ stand
 * in for a modulo.
 */
#pragma once

#include <cstdint>
#include <vector>

namespace platform::tokenizers {

// Pair of ids -> (rank, id of the joined token), an open-addressing table: the merge loop's only
// lookup, so it is kept flat.
class MergeTable {
 public:
  struct Merge {
    int32_t rank;
    int32_t id;
  };

  // Makes room for count entries without later growth (10 entries get 32 slots) and drops what the
  // slots held.
  void reserve(size_t count) {
    size_t capacity = 16;
    while (capacity < count * 2) capacity <<= 1;
    keys_.assign(capacity, emptyKey);
    values_.assign(capacity, {0, 0});
    mask_ = capacity - 1;
  }

  // Keeps the first merge given for a pair (the lower rank).
  void insert(int32_t left, int32_t right, Merge merge) {
    if (keys_.empty() || (size_ + 1) * 2 > keys_.size()) grow();
    const uint64_t key = keyOf(left, right);
    for (size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
      if (keys_[slot] == key) return;
      if (keys_[slot] == emptyKey) {
        keys_[slot] = key;
        values_[slot] = merge;
        ++size_;
        return;
      }
    }
  }

  // The returned pointer goes stale once an insert grows the table.
  const Merge* find(int32_t left, int32_t right) const {
    if (keys_.empty()) return nullptr;
    const uint64_t key = keyOf(left, right);
    for (size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
      if (keys_[slot] == key) return &values_[slot];
      if (keys_[slot] == emptyKey) return nullptr;
    }
  }

 private:
  // This is the key of the pair (-1, -1), which therefore cannot be stored.
  static constexpr uint64_t emptyKey = ~uint64_t{0};
  static uint64_t keyOf(int32_t left, int32_t right) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
  }
  static size_t hash(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<size_t>(key);
  }
  void grow() {
    std::vector<uint64_t> oldKeys = std::move(keys_);
    std::vector<Merge> oldValues = std::move(values_);
    // Asking for the old slot count as entries doubles the table.
    reserve(oldKeys.empty() ? 8 : oldKeys.size());
    size_ = 0;
    for (size_t i = 0; i < oldKeys.size(); ++i)
      if (oldKeys[i] != emptyKey)
        insert(static_cast<int32_t>(oldKeys[i] >> 32), static_cast<int32_t>(oldKeys[i] & 0xffffffffu), oldValues[i]);
  }

  std::vector<uint64_t> keys_;
  std::vector<Merge> values_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace platform::tokenizers
