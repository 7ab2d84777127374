#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::tokenizers {

// Token text <-> id for a vocabulary whose ids are dense: the texts live once, in id order, and an
// open-addressing table of ids finds them by text.
class TokenIndex {
 public:
  // Ids must not be negative. A text given twice keeps its first id.
  void build(std::vector<std::pair<std::string, int64_t>> entries);

  std::optional<int32_t> find(std::string_view text) const {
    if (slots_.empty()) return std::nullopt;
    const uint64_t h = hashOf(text);
    for (size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
      const int32_t id = slots_[slot];
      if (id < 0) break;
      if (hashes_[slot] == h && texts_[static_cast<size_t>(id)] == text) return id;
    }
    if (!extra_.empty()) {
      const auto it = extra_.find(std::string(text));
      if (it != extra_.end()) return it->second;
    }
    return std::nullopt;
  }

  const std::string* text(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= texts_.size() || !present_[static_cast<size_t>(id)]) return nullptr;
    return &texts_[static_cast<size_t>(id)];
  }

  // One more than the highest id.
  size_t limit() const { return texts_.size(); }

 private:
  static uint64_t hashOf(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a, then mixed so the low bits spread
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    h ^= h >> 29;
    return h;
  }
  void insert(int32_t id);

  std::vector<std::string> texts_;
  std::vector<bool> present_;
  std::vector<int32_t> slots_;
  std::vector<uint64_t> hashes_;
  size_t mask_ = 0;
  // Texts that share an id with another text (rare; the id's text is the last one given).
  std::unordered_map<std::string, int32_t> extra_;
};

}  // namespace platform::tokenizers
