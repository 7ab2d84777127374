#include "Platform/Tokenizers/TokenIndex.h"

namespace platform::tokenizers {

void TokenIndex::build(std::vector<std::pair<std::string, int64_t>> entries) {
  int64_t highest = -1;
  for (const auto& entry : entries) highest = std::max(highest, entry.second);
  texts_.assign(static_cast<size_t>(highest + 1), std::string());
  present_.assign(texts_.size(), false);
  size_t capacity = 16;
  while (capacity < entries.size() * 2) capacity <<= 1;
  slots_.assign(capacity, -1);
  hashes_.assign(capacity, 0);
  mask_ = capacity - 1;
  extra_.clear();
  for (auto& [text, id64] : entries) {
    const auto id = static_cast<int32_t>(id64);
    const auto index = static_cast<size_t>(id);
    if (find(text)) continue;  // the same text again: the first id stays
    if (present_[index]) {
      // A second text for an id already taken: found through the side table.
      extra_[text] = id;
      continue;
    }
    texts_[index] = std::move(text);
    present_[index] = true;
    insert(id);
  }
}

void TokenIndex::insert(int32_t id) {
  const uint64_t h = hashOf(texts_[static_cast<size_t>(id)]);
  size_t slot = h & mask_;
  while (slots_[slot] >= 0) slot = (slot + 1) & mask_;
  slots_[slot] = id;
  hashes_[slot] = h;
}

}  // namespace platform::tokenizers
